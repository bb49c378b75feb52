// The RE2 scanner against the scanner it replaces (Boost.Regex and hand-written linear finders):
// the same matches, findings, actions and redacted copies on random texts made of the patterns'
// own pieces and on crafted repetitions.
#include <gtest/gtest.h>

#include <random>

#include "base/json.hpp"
#include "scanner/legacy_scanner.hpp"
#include "scanner/scanner.hpp"

using namespace corvd;
using namespace corvd::scanner;

namespace {

std::string RandomWord(std::mt19937& rng, std::size_t n, std::string_view alphabet) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s.push_back(alphabet[rng() % alphabet.size()]);
  return s;
}

std::string RandomText(std::mt19937& rng) {
  static const std::vector<std::string> pieces = {"postgres://",
                                                  "mysql://",
                                                  "mongodb://",
                                                  "sk-",
                                                  "sk-ant-",
                                                  "sk_live_",
                                                  "ghp_",
                                                  "ghs_",
                                                  "ghr_",
                                                  "gh",
                                                  "AKIA",
                                                  "aws",
                                                  "AWS",
                                                  "Aws",
                                                  "secret",
                                                  "SECRET",
                                                  "sEcReT",
                                                  "_",
                                                  "-",
                                                  ":",
                                                  "@",
                                                  " ",
                                                  "\n",
                                                  "\t",
                                                  "\r",
                                                  "\v",
                                                  "\f",
                                                  "/",
                                                  "+",
                                                  "4111",
                                                  "4111 1111 1111 1111",
                                                  "5500-0000-0000-0004",
                                                  "4111 1111 1111 1112",
                                                  "5500-",
                                                  "3",
                                                  "-----BEGIN ",
                                                  "RSA PRIVATE KEY",
                                                  "EC ",
                                                  "OPENSSH ",
                                                  "PRIVATE KEY",
                                                  "\xc3\xa9",
                                                  std::string("\0", 1),
                                                  "\xff",
                                                  "\xc2",
                                                  "\xe2\x80",
                                                  "\xc2\xa0",
                                                  "\xe2\x80\xa8",
                                                  "\xe3\x80\x80",
                                                  "\xe1\x9a\x80",
                                                  "\xc2\x85",
                                                  "\"",
                                                  "\\",
                                                  "3F2504E0-4F89-11D3-9A0C-0305E82C3301",
                                                  "https://",
                                                  "ftp://",
                                                  "http://",
                                                  "HTTPS://",
                                                  "\xc5\xbf",
                                                  "\xe2\x84\xaa"};
  static const std::string alnum = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  static const std::string wide = alnum + "+/=_-.!#$%^&*()[]{}<>?;,~";
  std::string s;
  std::size_t n = rng() % 40;
  for (std::size_t i = 0; i < n; ++i) {
    switch (rng() % 7) {
      case 0:
        s += RandomWord(rng, rng() % 60, rng() % 2 ? std::string_view(alnum).substr(0, 36) : alnum);
        break;
      case 1:
        s += RandomWord(rng, 18 + rng() % 12, wide);
        break;
      case 2:
        s += RandomWord(rng, rng() % 20, "0123456789 -");
        break;
      case 3: {
        // A prefix and a tail around the length its pattern needs.
        static const std::vector<std::pair<std::string, std::size_t>> tails = {
            {"AKIA", 16},  {"aws_secret_", 39}, {"AWS SECRET-", 39}, {"awsSecret", 40}, {"ghp_", 36},
            {"ghu_", 255}, {"sk-ant-", 32},     {"sk-", 48},         {"sk_live_", 24}};
        const auto& [prefix, need] = tails[rng() % tails.size()];
        std::size_t len = need - 2 + rng() % 5;
        s += prefix + RandomWord(rng, len, rng() % 2 ? std::string_view(alnum) : std::string_view("ABCDEF0123/+-_"));
        break;
      }
      default:
        s += pieces[rng() % pieces.size()];
    }
  }
  return s;
}

// Texts that make a naive backtracking search quadratic, or that hold many near-misses.
std::vector<std::string> CraftedTexts() {
  auto repeat = [](std::string_view unit, std::size_t size) {
    std::string s;
    while (s.size() < size) s += unit;
    return s;
  };
  constexpr std::size_t kSize = 256 << 10;
  std::vector<std::string> out;
  for (std::string_view unit :
       std::initializer_list<std::string_view>{"postgres://a",
                                               "postgres://a sk-ant-",
                                               "sk-ant-",
                                               "postgres://u:",
                                               "mysql://:",
                                               "mongodb://x:@",
                                               "ghp_",
                                               "ghp_abcdefghijklmnopqrstuvwxyz012345678 ",
                                               "AKIA",
                                               "AKIAABCDEFGHIJKLMNO ",
                                               "aws",
                                               "awssecret",
                                               "aws_secret_abc/+",
                                               "-----BEGIN ",
                                               "-----BEGIN RSA ",
                                               "4111 ",
                                               "41111111",
                                               "1234 5678 9012 345 ",
                                               "sk-abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTU ",
                                               "sk_live_",
                                               "sk_live_abc",
                                               "::::@@@@",
                                               "\xff\xfe",
                                               std::string_view("\0\0sk-", 5),
                                               "\xc2\xa0",
                                               "abcdefghijklmnopqrstuvwxyz0123456789"}) {
    out.push_back(repeat(unit, kSize));
  }
  // The real match after the crafted run.
  out.push_back(repeat("postgres://a", kSize) + " postgres://user:pw@host");
  out.push_back(repeat("ghp_", kSize) + "ghp_" + std::string(40, 'x'));
  out.push_back(repeat("4111 1111 1111 111 ", kSize) + "4111 1111 1111 1111");
  return out;
}

void ExpectSameMatches(const std::string& text, std::string_view what) {
  const auto& table = BuiltinPatterns();
  const auto& old = legacy::Patterns();
  std::vector<bool> matching = ExpressionsMatching(text);
  std::vector<bool> oneByOne = detail::ExpressionsMatchingOneByOne(text);
  for (std::size_t i = 0; i < old.size(); ++i) {
    const Pattern& p = table[i];
    ASSERT_EQ(p.Type, old[i].Type);
    auto want = old[i].Find(text, 0);
    ASSERT_EQ(matching[i], want.has_value()) << p.Type << " in " << what << ": " << text.substr(0, 200);
    ASSERT_EQ(oneByOne[i], want.has_value()) << p.Type << " in " << what << ": " << text.substr(0, 200);
    ASSERT_EQ(Matches(p, text), want.has_value()) << p.Type << " in " << what;
    for (std::size_t from : {std::size_t{0}, text.size() / 3, text.size() / 2, text.size()}) {
      ASSERT_EQ(FirstMatch(p, text, from), old[i].Find(text, from))
          << p.Type << " from " << from << " in " << what << ": " << text.substr(0, 200);
    }
    ASSERT_EQ(ReplaceAll(p, text, "[X]"), legacy::ReplaceAll(old[i], text, "[X]")) << p.Type << " in " << what;
  }
  ASSERT_EQ(detail::hasHighEntropyWord(text), legacy::hasHighEntropyWord(text)) << what << ": " << text.substr(0, 200);
}

mcp::CallToolResult RandomResult(std::mt19937& rng) {
  boost::json::array content;
  std::size_t items = 1 + rng() % 3;
  for (std::size_t i = 0; i < items; ++i) {
    if (rng() % 5 == 0) {
      content.push_back(boost::json::object{{"type", "image"}, {"data", RandomText(rng)}, {"mimeType", "image/png"}});
    } else {
      content.push_back(boost::json::object{{"type", "text"}, {"text", RandomText(rng)}});
    }
  }
  boost::json::object o;
  o["content"] = std::move(content);
  if (rng() % 3 == 0) o["structuredContent"] = boost::json::object{{"v", RandomText(rng)}};
  if (rng() % 2 == 0) o["isError"] = true;
  return mcp::CallToolResult(std::move(o));
}

Config RandomConfig(std::mt19937& rng) {
  static const char* actions[] = {"block", "approval", "redact", "log", "quarantine"};
  Config cfg{.Enabled = true, .PatternActions = {}};
  for (const auto& p : BuiltinPatterns()) {
    if (rng() % 2 == 0) cfg.PatternActions[p.Type] = actions[rng() % 5];
  }
  return cfg;
}

void ExpectSameScan(const Config& cfg, const mcp::CallToolResult& result, std::string_view what) {
  auto want = legacy::Scan(cfg, &result);
  auto got = Scanner(cfg).Scan(result);
  ASSERT_EQ(got.detections, want.detections) << what;
  ASSERT_EQ(got.action, want.action) << what;
  ASSERT_EQ(got.redacted.has_value(), want.redacted.has_value()) << what;
  if (want.redacted) {
    ASSERT_EQ(base::json::Marshal(got.redacted->Json()), base::json::Marshal(want.redacted->Json())) << what;
  }
}

TEST(DifferentialTest, RandomTextsMatchAlike) {
  std::mt19937 rng(7);
  for (int round = 0; round < 4000; ++round) {
    std::string text = RandomText(rng);
    ExpectSameMatches(text, "random text");
    ASSERT_NEAR(ShannonEntropy(text), legacy::ShannonEntropy(text), 1e-9);
  }
}

TEST(DifferentialTest, RandomResultsScanAlike) {
  std::mt19937 rng(11);
  int found = 0, redacted = 0;
  for (int round = 0; round < 3000; ++round) {
    auto result = RandomResult(rng);
    Config cfg = round % 4 == 0 ? Config{.Enabled = true, .PatternActions = {}} : RandomConfig(rng);
    ExpectSameScan(cfg, result, base::json::Marshal(result.Json()));
    auto r = Scanner(cfg).Scan(result);
    found += !r.detections.empty();
    redacted += r.redacted.has_value();
  }
  // The random results reach findings and redacted copies often enough to mean something.
  EXPECT_GT(found, 1000);
  EXPECT_GT(redacted, 100);
}

TEST(DifferentialTest, CraftedTextsMatchAlike) {
  for (const auto& text : CraftedTexts()) {
    ExpectSameMatches(text, "crafted text " + text.substr(0, 20));
    Config redactAll{.Enabled = true, .PatternActions = {}};
    for (const auto& p : BuiltinPatterns()) redactAll.PatternActions[p.Type] = "redact";
    auto result = mcp::CallToolResult::Text(text);
    ExpectSameScan(Config{.Enabled = true, .PatternActions = {}}, result, "crafted " + text.substr(0, 20));
    ExpectSameScan(redactAll, result, "crafted, all redacted " + text.substr(0, 20));
  }
}

}  // namespace
