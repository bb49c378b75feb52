// The error-wording tests and the random identifiers of the REST handlers.
#include "server/helpers.hpp"

#include <gtest/gtest.h>

#include <set>

#include "base/uuid.hpp"

using namespace corvd;

namespace {

// Errors are classed as "not found" or "unique constraint" by the words in their text, and the
// tables fix which wordings count. Both helpers take a bare error or a whole Result, so a handler
// can pass on what a call returned. The last test draws a batch of identifiers and checks their
// form and that no two are equal.
TEST(Helpers, NotFoundError) {
  struct Case {
    const char* text;
    bool want;
  } cases[] = {
      {"registry: server \"x\" not found", true},
      {"vault not found", true},
      {"sql: no rows in result set", false},
      {"Not Found", false},  // the words as written
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(server::isNotFoundError(base::Error(c.text)), c.want) << c.text;
  // The store's no-rows error is recognised by its kind, not by these words.
  EXPECT_FALSE(server::isNotFoundError(base::Error("db: no rows", base::ErrorKind::NotFound)));
  // A Result that holds a value carries no error and so doesn't match; with an error inside, its
  // text is what counts.
  EXPECT_FALSE(server::isNotFoundError(base::Result<int>(1)));
  EXPECT_TRUE(server::isNotFoundError(base::Result<int>(base::Fail("server not found"))));
}

// Unlike "not found", these words match in any letter case, and text in front such as "db: insert:
// " doesn't matter. The NOT NULL row shares "constraint failed", so UNIQUE itself has to be there.
TEST(Helpers, UniqueConstraintError) {
  struct Case {
    const char* text;
    bool want;
  } cases[] = {
      {"UNIQUE constraint failed: servers.name", true},
      {"db: insert: UNIQUE constraint failed: rulesets.name", true},
      {"unique CONSTRAINT failed: a.b", true},
      {"NOT NULL constraint failed: servers.name", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(server::isUniqueConstraintError(base::Error(c.text)), c.want) << c.text;
  EXPECT_FALSE(server::isUniqueConstraintError(base::Result<int>(1)));
}

TEST(Helpers, NewUUIDIsRandomVersion4) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    std::string id = server::newUUID();
    // Fatal, because the checks below read id[14] and id[19] directly and a shorter string has no
    // such characters.
    ASSERT_EQ(id.size(), 36u);
    EXPECT_TRUE(base::IsUUID(id)) << id;
    EXPECT_EQ(id.find_first_of("ABCDEF"), std::string::npos) << id;
    EXPECT_EQ(id[14], '4') << id;                                                    // the 15th character
    // The variant digit: its top two bits are 10, which leaves 8, 9, a and b.
    EXPECT_NE(std::string_view("89ab").find(id[19]), std::string_view::npos) << id;  // the 20th
    seen.insert(id);
  }
  // The set drops duplicates, so a size of 64 means that every draw was different.
  EXPECT_EQ(seen.size(), 64u);
}

}  // namespace
