#include "guard/session_owners.hpp"

#include <gtest/gtest.h>

#include <string>

namespace corvd::guard {
namespace {

TEST(SessionOwners, OnlyTheOpenerNamesItsSession) {
  SessionOwners owners;
  EXPECT_FALSE(owners.Owns("s1", "alice"));  // never seen opened: nobody's
  owners.Record("s1", "alice");
  EXPECT_TRUE(owners.Owns("s1", "alice"));
  EXPECT_FALSE(owners.Owns("s1", "bob"));
  EXPECT_FALSE(owners.Owns("s1", "alice\n"));
  // A later reply naming it gives it to nobody else.
  owners.Record("s1", "bob");
  EXPECT_FALSE(owners.Owns("s1", "bob"));
  EXPECT_TRUE(owners.Owns("s1", "alice"));
  owners.Forget("s1");
  EXPECT_FALSE(owners.Owns("s1", "alice"));
  // Once ended, whoever opens an id the upstream hands out again holds it.
  owners.Record("s1", "bob");
  EXPECT_TRUE(owners.Owns("s1", "bob"));
  // No id, or one too long to be a session's, is held by anyone.
  owners.Record("", "carol");
  EXPECT_FALSE(owners.Owns("", "carol"));
  const std::string longID(SessionOwners::kMaxIDBytes + 1, 'x');
  owners.Record(longID, "carol");
  EXPECT_FALSE(owners.Owns(longID, "carol"));
  EXPECT_EQ(owners.Size(), 1u);
}

// A full table lets go of the session named least recently; that caller starts a new one.
TEST(SessionOwners, AFullTableLetsTheLeastRecentGo) {
  SessionOwners owners(3);
  owners.Record("a", "1");
  owners.Record("b", "2");
  owners.Record("c", "3");
  EXPECT_TRUE(owners.Owns("a", "1"));  // "a" named again: "b" is now the least recent
  owners.Record("d", "4");
  EXPECT_EQ(owners.Size(), 3u);
  EXPECT_TRUE(owners.Owns("a", "1"));
  EXPECT_FALSE(owners.Owns("b", "2"));
  EXPECT_TRUE(owners.Owns("c", "3"));
  EXPECT_TRUE(owners.Owns("d", "4"));
}

}  // namespace
}  // namespace corvd::guard
