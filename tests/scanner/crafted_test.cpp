// Crafted texts: repetitions that make a backtracking search quadratic, runs of near-misses, and
// bad input (bytes that are no UTF-8, NUL bytes, a 64 MiB result). The expected matches are those
// of the expressions' leftmost-first meaning.
#include <gtest/gtest.h>

#include <map>

#include "configs.hpp"
#include "scanner/scanner.hpp"

using namespace corvd;
using namespace corvd::scanner;

namespace {

using corvd::scanner::testing::Defaults;
using corvd::scanner::testing::RedactAll;

constexpr std::size_t kSize = 256 << 10;

std::string Repeat(std::string_view unit, std::size_t size) {
  std::string s;
  s.reserve(size + unit.size());
  while (s.size() < size) s += unit;
  return s;
}

std::vector<std::string> Types(const ScanResult& r) {
  std::vector<std::string> t;
  for (const auto& d : r.detections) t.push_back(d.PatternType);
  return t;
}

struct Crafted {
  std::string unit;                   // repeated to kSize bytes
  std::string tail;                   // then appended once
  std::map<std::string, Span> first;  // the leftmost match of each pattern that has one
  std::vector<std::string> detections;
  std::string action;
  std::size_t redactedSize;  // of the text item when every pattern redacts; 0 for no copy
};

TEST(CraftedTest, RepetitionsAndNearMisses) {
  const std::string x40(40, 'x');
  const Crafted cases[] = {
      {"postgres://a", "", {}, {}, "", 0},
      {"postgres://a sk-ant-", "", {}, {}, "", 0},
      {"sk-ant-", "", {{"ANTHROPIC_KEY", {0, 262150}}}, {"ANTHROPIC_KEY"}, "block", 24},
      {"postgres://u:", "", {}, {}, "", 0},
      {"mysql://:", "", {}, {}, "", 0},
      {"mongodb://x:@", "", {}, {}, "", 0},
      {"ghp_", "", {{"GITHUB_TOKEN", {0, 259}}}, {"GITHUB_TOKEN"}, "block", 24215},
      {"ghp_abcdefghijklmnopqrstuvwxyz012345678 ", "", {}, {"HIGH_ENTROPY_STRING"}, "log", 262160},
      {"AKIA", "", {{"AWS_ACCESS_KEY", {0, 20}}}, {"AWS_ACCESS_KEY"}, "block", 327679},
      {"AKIAABCDEFGHIJKLMNO ", "", {}, {}, "", 0},
      {"aws", "", {}, {}, "", 0},
      {"awssecret", "", {{"AWS_SECRET_KEY", {0, 49}}}, {"AWS_SECRET_KEY"}, "block", 145656},
      {"aws_secret_abc/+", "", {{"AWS_SECRET_KEY", {0, 51}}}, {"AWS_SECRET_KEY"}, "block", 155648},
      {"-----BEGIN ", "", {}, {}, "", 0},
      {"-----BEGIN RSA ", "", {}, {}, "", 0},
      // The leftmost card-like number fails the check digit: no finding.
      {"4111 ", "", {{"CREDIT_CARD", {0, 19}}}, {}, "", 0},
      {"41111111", "", {}, {}, "", 0},
      {"1234 5678 9012 345 ", "", {}, {}, "", 0},
      {"sk-abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTU ", "", {}, {"HIGH_ENTROPY_STRING"}, "log", 262191},
      {"sk_live_", "", {}, {}, "", 0},
      {"sk_live_abc", "", {}, {}, "", 0},
      {"::::@@@@", "", {}, {}, "", 0},
      {"\xff\xfe", "", {}, {}, "", 0},
      {std::string("\0\0sk-", 5), "", {}, {}, "", 0},
      {"\xc2\xa0", "", {}, {}, "", 0},
      {"abcdefghijklmnopqrstuvwxyz0123456789", "", {}, {"HIGH_ENTROPY_STRING"}, "log", 262152},
      // The real match after the crafted run: the first scheme's user part runs to the tail's ":",
      // and its password on to the only "@".
      {"postgres://a",
       " postgres://user:pw@host",
       {{"DB_CONNECTION_STRING", {0, 262172}}},
       {"DB_CONNECTION_STRING"},
       "redact",
       35},
      {"ghp_", "ghp_" + x40, {{"GITHUB_TOKEN", {0, 259}}}, {"GITHUB_TOKEN"}, "block", 24215},
      {"4111 1111 1111 111 ",
       "4111 1111 1111 1111",
       {{"CREDIT_CARD", {262162, 262181}}},
       {"CREDIT_CARD"},
       "redact",
       262184},
  };
  for (const auto& c : cases) {
    const std::string text = Repeat(c.unit, kSize) + c.tail;
    const std::string what = "crafted " + c.unit + "|" + c.tail;
    std::vector<bool> matching = ExpressionsMatching(text);
    const auto& table = BuiltinPatterns();
    for (std::size_t i = 0; i < table.size(); ++i) {
      auto it = c.first.find(table[i].Type);
      std::optional<Span> want;
      if (it != c.first.end()) want = it->second;
      EXPECT_EQ(FirstMatch(table[i], text), want) << table[i].Type << " in " << what;
      EXPECT_EQ(matching[i], want.has_value()) << table[i].Type << " in " << what;
    }
    auto result = mcp::CallToolResult::Text(text);
    auto r = Scanner(Defaults()).Scan(result);
    EXPECT_EQ(Types(r), c.detections) << what;
    EXPECT_EQ(r.action, c.action) << what;
    auto all = Scanner(RedactAll()).Scan(result);
    EXPECT_EQ(all.redacted ? all.redacted->Texts().at(0).size() : 0, c.redactedSize) << what;
  }
}

TEST(CraftedTest, OneByOneAgreesWithTheOnePass) {
  // What the one pass falls back on when its automaton runs out of room.
  for (std::string_view text :
       {std::string_view("postgres://app:pw@db 4111 1111 1111 1111 AKIAABCDEFGHIJKLMNOP"), std::string_view("clean"),
        std::string_view("aws secret ab12/+cd34ab12/+cd34ab12/+cd34ab12/+cd34 -----BEGIN EC PRIVATE KEY")}) {
    EXPECT_EQ(detail::ExpressionsMatchingOneByOne(text), ExpressionsMatching(text)) << text;
  }
}

TEST(CraftedTest, BadInputIsScannedWhole) {
  // 64 MiB of bytes that are no UTF-8, NUL bytes, Unicode spaces and crafted prefixes, with two
  // real findings only at the end.
  std::string text = Repeat(std::string("\xff\0postgres://a\xc2\xa0sk-ant-\xe2\x80", 26), 64 << 20);
  text += " AKIAABCDEFGHIJKLMNOP mysql://root:pw@db";
  auto result = mcp::CallToolResult::Text(text);
  auto r = Scanner(Defaults()).Scan(result);
  EXPECT_EQ(Types(r), (std::vector<std::string>{"AWS_ACCESS_KEY", "DB_CONNECTION_STRING"}));
  EXPECT_EQ(r.action, "block");

  // Redacted, the first scheme's match runs over the whole crafted part to the one "@".
  auto redacted = Scanner(Config{.Enabled = true, .PatternActions = {{"AWS_ACCESS_KEY", "log"}}}).Scan(result);
  EXPECT_EQ(redacted.action, "redact");
  ASSERT_TRUE(redacted.redacted);
  const std::string copy = redacted.redacted->Texts().at(0);
  EXPECT_EQ(copy.substr(0, 2), std::string("\xff\0", 2));
  EXPECT_EQ(copy.substr(2), "[REDACTED:DB_CONNECTION_STRING]db");
}

}  // namespace
