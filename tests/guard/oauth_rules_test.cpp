// Identity rules: the four operators, compared byte for byte, and the first matching rule by
// priority deciding.
#include <gtest/gtest.h>

#include "guard/oauth_server.hpp"

namespace corvd::guard {
namespace {

// Checks rule matching on plain strings and claim maps, without a server or a store. The first
// test runs single comparisons through matchOperator; the second gives EvaluateRules whole rule
// lists, where priority and absent claims matter.
TEST(IdentityRules, Operators) {
  struct Case {
    std::string op, actual, expected;
    bool match;
  };
  // Several pairs differ only in letter case and must not match. The last row compares equal
  // values under an operator outside the four, so its false comes from the operator alone.
  for (const Case& c : {
           Case{"equals", "a@x.io", "a@x.io", true},
           Case{"equals", "a@x.io", "A@x.io", false},
           Case{"contains", "a@x.io", "@x", true},
           Case{"contains", "a@x.io", "@X", false},
           Case{"ends_with", "a@corp.example", "@corp.example", true},
           Case{"ends_with", "a@corp.example", "@CORP.EXAMPLE", false},
           Case{"starts_with", "admin-1", "admin", true},
           Case{"starts_with", "x-admin", "admin", false},
           Case{"like", "a", "a", false},
       }) {
    EXPECT_EQ(matchOperator(c.op, c.actual, c.expected), c.match) << c.op << " " << c.actual << " " << c.expected;
  }
}

TEST(IdentityRules, LowestPriorityMatchDecides) {
  // Listed with priorities 10, 5, 1, so taking the first match in list order would give "wide" for
  // the boss, where 5 before 10 gives "narrow".
  std::vector<IdentityRule> rules = {
      {"a", "email", "ends_with", "@x.io", "wide", 10},
      {"b", "email", "equals", "boss@x.io", "narrow", 5},
      {"c", "hd", "equals", "x.io", "domain", 1},
  };
  std::map<std::string, std::string> boss{{"email", "boss@x.io"}, {"sub", "1"}};
  std::map<std::string, std::string> other{{"email", "other@x.io"}, {"sub", "2"}};
  std::map<std::string, std::string> stranger{{"email", "s@y.io"}, {"sub", "3"}};
  EXPECT_EQ(EvaluateRules(rules, boss, "default"), "narrow");  // no "hd" claim: that rule is passed over
  EXPECT_EQ(EvaluateRules(rules, other, "default"), "wide");
  EXPECT_EQ(EvaluateRules(rules, stranger, "default"), "default");
  boss["hd"] = "x.io";
  EXPECT_EQ(EvaluateRules(rules, boss, "default"), "domain");
  // With no rules the fallback comes back as passed, even when it is empty.
  EXPECT_EQ(EvaluateRules({}, boss, ""), "");
}

}  // namespace
}  // namespace corvd::guard
