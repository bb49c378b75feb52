// Scan of tool results: the pattern table, entropy, actions and their precedence, redaction.
#include <gtest/gtest.h>

#include <algorithm>

#include "base/json.hpp"
#include "scanner/scanner.hpp"

using namespace corvd;
using scanner::Config;
using scanner::Scanner;

namespace {

std::string Repeat(std::string_view unit, std::size_t n) {
  std::string s;
  while (s.size() < n) s += unit;
  return s.substr(0, n);
}
// Builds fake credentials at run time from a prefix and filler.
std::string Fake(std::string_view prefix, std::size_t fill, std::string_view alphabet = "A1b2C3d4E5") {
  return std::string(prefix) + Repeat(alphabet, fill);
}

std::vector<std::string> Types(const scanner::ScanResult& r) {
  std::vector<std::string> t;
  for (const auto& d : r.detections) t.push_back(d.PatternType);
  return t;
}
bool Has(const scanner::ScanResult& r, std::string_view type) {
  auto t = Types(r);
  return std::find(t.begin(), t.end(), type) != t.end();
}

Scanner Enabled(std::map<std::string, std::string, std::less<>> actions = {}) {
  return Scanner(Config{.Enabled = true, .PatternActions = std::move(actions)});
}

TEST(ScanTableTest, OnePositiveAndOneNearMissPerPattern) {
  struct Case {
    std::string type, positive, nearMiss;
  } cases[] = {
      {"AWS_ACCESS_KEY", Fake("AKIA", 16, "ABCDEFGH23"), Fake("ASIA", 16, "ABCDEFGH23")},
      {"AWS_ACCESS_KEY", Fake("key AKIA", 16, "Z9Y8X7W6V5"), Fake("AKIA", 16, "abcdefgh23")},
      {"AWS_SECRET_KEY", Fake("aws_secret_", 40, "ab12/+cd34"),
       Fake("aws_secret_", 37, "ab12/+cd34")},  // the "_" counts toward the 39
      {"AWS_SECRET_KEY", Fake("AWS Secret-", 39, "AB12/+CD34"), Fake("aws_key_", 40, "ab12/+cd34")},
      {"GITHUB_TOKEN", Fake("ghp_", 36), Fake("ghp_", 35)},
      {"GITHUB_TOKEN", Fake("ghs_", 40), Fake("gha_", 40)},
      {"ANTHROPIC_KEY", Fake("sk-ant-", 32, "abc-12_xyz"), Fake("sk-ant-", 31, "abc-12_xyz")},
      {"OPENAI_KEY", Fake("sk-", 48), Fake("sk-", 47) + " tail"},
      {"STRIPE_KEY", Fake("sk_live_", 24), Fake("sk_test_", 24)},
      {"PRIVATE_KEY_BLOCK", "-----BEGIN RSA PRIVATE KEY-----", "-----BEGIN PUBLIC KEY-----"},
      {"PRIVATE_KEY_BLOCK", "-----BEGIN OPENSSH PRIVATE KEY", "-----BEGIN DSA PRIVATE KEY-----"},
      {"DB_CONNECTION_STRING", "postgres://app:pw@db.local/x", "postgres://db.local:5432/x"},
      {"DB_CONNECTION_STRING", "mongodb://u:p@h", "mariadb://u:p@h"},
      {"CREDIT_CARD", "card 4111 1111 1111 1111 ok", "card 4111 1111 1111 1112 ok"},
      {"CREDIT_CARD", "5500-0000-0000-0004", "55000000000000041"},
      {"HIGH_ENTROPY_STRING", " abcdefghijklmnopqrstuvwx ", " abcdefghijklmnopqrst "},
  };
  Scanner s = Enabled();
  for (const auto& c : cases) {
    auto pos = s.Scan(mcp::CallToolResult::Text(c.positive));
    EXPECT_TRUE(Has(pos, c.type)) << c.type << " should match: " << c.positive;
    auto miss = s.Scan(mcp::CallToolResult::Text(c.nearMiss));
    EXPECT_FALSE(Has(miss, c.type)) << c.type << " should not match: " << c.nearMiss;
  }
}

TEST(ScanTest, DisabledOrMissingReportsNothing) {
  auto secret = mcp::CallToolResult::Text("-----BEGIN RSA PRIVATE KEY-----");
  auto off = Scanner(Config{.Enabled = false, .PatternActions = {}}).Scan(secret);
  EXPECT_TRUE(off.detections.empty());
  EXPECT_EQ(off.action, "");
  auto none = Enabled().Scan(nullptr);
  EXPECT_TRUE(none.detections.empty());
  EXPECT_FALSE(none.redacted);
  auto clean = Enabled().Scan(mcp::CallToolResult::Text("all good here"));
  EXPECT_TRUE(clean.detections.empty());
  EXPECT_EQ(clean.action, "");
}

TEST(ScanTest, DetectionsFollowTableOrderAndTheHighestActionWins) {
  auto r = Enabled().Scan(mcp::CallToolResult::Text("postgres://u:secret@db/x\n-----BEGIN EC PRIVATE KEY-----"));
  ASSERT_EQ(r.detections.size(), 2u);
  EXPECT_EQ(r.detections[0], (scanner::Detection{"PRIVATE_KEY_BLOCK", "critical", "block", 0}));
  EXPECT_EQ(r.detections[1], (scanner::Detection{"DB_CONNECTION_STRING", "high", "redact", 0}));
  EXPECT_EQ(r.action, "block");
  EXPECT_FALSE(r.redacted);
}

TEST(ScanTest, RedactedCopyReplacesMatchesInTextItemsOnly) {
  boost::json::object o;
  boost::json::array content;
  content.push_back(boost::json::object{{"type", "text"},
                                        {"text", "conn postgres://app:pw@db.local/x end"},
                                        {"annotations", boost::json::object{{"priority", 1}}}});
  content.push_back(boost::json::object{{"type", "image"}, {"data", "aGVsbG8="}, {"mimeType", "image/png"}});
  o["content"] = std::move(content);
  o["structuredContent"] = boost::json::object{{"k", "v"}};
  o["isError"] = true;
  auto r = Enabled().Scan(mcp::CallToolResult(o));
  EXPECT_EQ(r.action, "redact");
  ASSERT_TRUE(r.redacted);
  EXPECT_EQ(base::json::Marshal(r.redacted->Json()),
            R"({"content":[{"type":"text","text":"conn [REDACTED:DB_CONNECTION_STRING]db.local/x end"},)"
            R"({"type":"image","data":"aGVsbG8=","mimeType":"image/png"}],"isError":true})");
}

TEST(ScanTest, StructuredContentIsScannedInItsJsonForm) {
  boost::json::object o;
  o["content"] = boost::json::array{boost::json::object{{"type", "text"}, {"text", "see structured"}}};
  o["structuredContent"] = boost::json::object{{"url", "mysql://root:hunter2@10.0.0.1/app"}};
  auto r = Enabled().Scan(mcp::CallToolResult(o));
  EXPECT_TRUE(Has(r, "DB_CONNECTION_STRING"));
  EXPECT_EQ(r.action, "redact");
  ASSERT_TRUE(r.redacted);
  // The copy keeps the text items only; structured content is not carried over.
  EXPECT_EQ(base::json::Marshal(r.redacted->Json()), R"({"content":[{"type":"text","text":"see structured"}]})");
}

TEST(ScanTest, OnlyTheFirstCardLikeNumberDecides) {
  auto failFirst = Enabled().Scan(mcp::CallToolResult::Text("4111 1111 1111 1112 then 4111 1111 1111 1111"));
  EXPECT_FALSE(Has(failFirst, "CREDIT_CARD"));
  auto passFirst = Enabled().Scan(mcp::CallToolResult::Text("4111 1111 1111 1111 then 4111 1111 1111 1112"));
  ASSERT_TRUE(Has(passFirst, "CREDIT_CARD"));
  ASSERT_TRUE(passFirst.redacted);
  EXPECT_EQ(passFirst.redacted->Texts().at(0), "[REDACTED:CREDIT_CARD] then [REDACTED:CREDIT_CARD]");
}

TEST(ScanTest, EntropyThreshold) {
  struct Case {
    std::string word;
    bool detected;
  } cases[] = {
      {"3F2504E0-4F89-11D3-9A0C-0305E82C3301", false},                  // an upper-case UUID
      {"https://x.example/" + Repeat("aB3dE5gH7jK9mN1pQ", 22), false},  // 40 bytes behind a URL scheme
      {"q8Zr2LmX0vB7nT4kW1y", false},                                   // 19 bytes
      {"abcdefghijklmnopqrst", false},                                  // 20 distinct characters, about 4.32
      {"abcdefghijklmnopqrstuvwx", true},                               // 24 distinct characters, about 4.58
      {"HTTPS://abcdefghijklmnopqrstuvwxyz0123456789", true},           // the scheme check is case-sensitive
  };
  for (const auto& c : cases) {
    EXPECT_EQ(scanner::detail::hasHighEntropyWord("x " + c.word + " y"), c.detected) << c.word;
  }
  EXPECT_NEAR(scanner::ShannonEntropy("abcdefghijklmnopqrst"), 4.3219, 1e-3);
  EXPECT_NEAR(scanner::ShannonEntropy("abcdefghijklmnopqrstuvwx"), 4.585, 1e-3);
  EXPECT_EQ(scanner::ShannonEntropy(""), 0);
  EXPECT_EQ(scanner::ShannonEntropy("aaaa"), 0);
  // Characters, not bytes: two two-byte characters give one bit.
  EXPECT_NEAR(scanner::ShannonEntropy("\xc3\xa9\xc3\xa8"), 1.0, 1e-9);
  // Words are split at Unicode white space too.
  EXPECT_FALSE(scanner::detail::hasHighEntropyWord("abcdefghijkl\xc2\xa0mnopqrstuvwx"));
}

TEST(ScanTest, ConfiguredActionsAndTheirPrecedence) {
  auto both = mcp::CallToolResult::Text("card 4111 1111 1111 1111 and postgres://u:p@h/db");
  auto r = Enabled({{"CREDIT_CARD", "approval"}, {"DB_CONNECTION_STRING", "redact"}}).Scan(both);
  EXPECT_EQ(r.action, "approval");
  EXPECT_FALSE(r.redacted);
  ASSERT_EQ(r.detections.size(), 2u);
  EXPECT_EQ(r.detections[1].Action, "approval");

  // An action outside the four never raises the overall action above "log".
  auto odd = Enabled({{"CREDIT_CARD", "quarantine"}}).Scan(mcp::CallToolResult::Text("4111 1111 1111 1111"));
  ASSERT_EQ(odd.detections.size(), 1u);
  EXPECT_EQ(odd.detections[0].Action, "quarantine");
  EXPECT_EQ(odd.action, "log");

  // A critical pattern can be lowered to redaction; its matches are then replaced.
  auto lowered = Enabled({{"GITHUB_TOKEN", "redact"}}).Scan(mcp::CallToolResult::Text("t=" + Fake("ghp_", 36)));
  EXPECT_EQ(lowered.action, "redact");
  ASSERT_TRUE(lowered.redacted);
  EXPECT_EQ(lowered.redacted->Texts().at(0), "t=[REDACTED:GITHUB_TOKEN]");

  // Block outranks everything.
  auto blocked = Enabled({{"CREDIT_CARD", "approval"}})
                     .Scan(mcp::CallToolResult::Text("4111 1111 1111 1111 " + Fake("sk_live_", 24)));
  EXPECT_EQ(blocked.action, "block");
}

TEST(LuhnTest, Cases) {
  EXPECT_TRUE(scanner::detail::luhn("4111 1111 1111 1111"));
  EXPECT_TRUE(scanner::detail::luhn("4111-1111-1111-1111"));
  EXPECT_FALSE(scanner::detail::luhn("4111 1111 1111 1112"));
  EXPECT_FALSE(scanner::detail::luhn(" - "));
  EXPECT_FALSE(scanner::detail::luhn("4111\t1111 1111 1111"));
}

}  // namespace
