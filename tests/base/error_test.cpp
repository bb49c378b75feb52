/*
 * Checks that errors gain context without losing their kind: each Wrap puts its text in front of
 * the message, while Busy stays readable through two layers.
 */
#include "base/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

using namespace corvd::base;

TEST(Error, WrapBuildsChainAndKeepsKind) {
  Error cause("database is locked", ErrorKind::Busy);
  Error e = Wrap("db: open write pool", Wrap("ping", cause));
  EXPECT_EQ(e.Message(), "db: open write pool: ping: database is locked");
  EXPECT_TRUE(e.Is(ErrorKind::Busy));
}

TEST(Error, ResultCarriesValueOrError) {
  auto f = [](bool ok) -> Result<int> {
    if (!ok) return Failf("bad value {}", 7);
    return 3;
  };
  EXPECT_EQ(*f(true), 3);
  ASSERT_FALSE(f(false).has_value());
  EXPECT_EQ(f(false).error().Message(), "bad value 7");
}

// The errno decides both the text and the kind; the kind is set even when the prefix is empty.
TEST(Error, ErrnoErrorMapsKinds) {
  EXPECT_EQ(ErrnoError("open x", ENOENT).Message(), "open x: no such file or directory");
  EXPECT_TRUE(ErrnoError("", ENOENT).Is(ErrorKind::NotFound));
  EXPECT_TRUE(ErrnoError("", EACCES).Is(ErrorKind::PermissionDenied));
  EXPECT_EQ(fmt::format("{}", Error("x: y")), "x: y");
}
