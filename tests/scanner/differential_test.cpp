// Scan against the scan by RE2 alone over the whole text (detail::referenceScan): the same
// findings, the same action and the same redacted copy, on random results built from credential
// fragments, separators and bytes the JSON writer escapes, and on crafted repetitions.
#include <gtest/gtest.h>

#include <random>

#include "base/json.hpp"
#include "configs.hpp"
#include "scanner/scanner.hpp"

using namespace corvd;
using namespace corvd::scanner;

namespace {

using corvd::scanner::testing::Defaults;
using corvd::scanner::testing::RedactAll;

std::vector<std::string> Types(const ScanResult& r) {
  std::vector<std::string> t;
  for (const auto& d : r.detections) t.push_back(d.PatternType + "/" + d.Action);
  return t;
}

void ExpectSame(const Config& cfg, const mcp::CallToolResult& result, const std::string& what) {
  auto want = detail::referenceScan(cfg, &result);
  auto got = Scanner(cfg).Scan(result);
  ASSERT_EQ(Types(got), Types(want)) << what;
  ASSERT_EQ(got.action, want.action) << what;
  ASSERT_EQ(got.redacted.has_value(), want.redacted.has_value()) << what;
  if (want.redacted) {
    ASSERT_EQ(base::json::Marshal(got.redacted->Json()), base::json::Marshal(want.redacted->Json())) << what;
  }
}

std::string Printable(std::string_view s) {
  return base::json::QuoteString(s).substr(0, 400);
}

class Corpus {
 public:
  explicit Corpus(unsigned seed) : rng_(seed) {}

  std::size_t Below(std::size_t n) { return rng_() % n; }

  std::string Run(std::string_view alphabet, std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s.push_back(alphabet[Below(alphabet.size())]);
    return s;
  }

  // One fragment: a credential, a near miss, a separator or filler.
  std::string Fragment() {
    static const std::string_view kAlnum = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    static const std::string_view kWide =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=_-.~!$%^*()[]{}|;,?";
    static const std::vector<std::string> kSeparators = {" ",
                                                         "\n",
                                                         "\t",
                                                         "\r\n",
                                                         "\v",
                                                         "\f",
                                                         "\"",
                                                         "\\",
                                                         "<",
                                                         ">",
                                                         "&",
                                                         ":",
                                                         "@",
                                                         "/",
                                                         "\xc2\xa0",
                                                         ",",
                                                         "\xe2\x80\xa8",
                                                         "\xe2\x80\x83",
                                                         "\xc2\x85",
                                                         "\xff",
                                                         "\xe2\x80",
                                                         std::string("\0", 1),
                                                         "\xe3\x80\x80",
                                                         "-",
                                                         "_"};
    switch (Below(16)) {
      case 0:
        return "AKIA" + Run("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789", 14 + Below(4));
      case 1:
        return std::string(Below(2) ? "aws" : "AWS") + (Below(2) ? "_" : "\n") + "secret" + (Below(2) ? "-" : "") +
               Run("abcdef0123456789/+-_", 37 + Below(5));
      case 2:
        return std::string(Below(2) ? "ghp_" : "ghs_") + Run(kAlnum, 34 + Below(6));
      case 3:
        return "sk-ant-" + Run("abcdef0123-_", 30 + Below(5));
      case 4:
        return "sk-" + Run(kAlnum, 46 + Below(4));
      case 5:
        return "sk_live_" + Run(kAlnum, 22 + Below(4));
      case 6:
        return Below(2) ? "-----BEGIN RSA PRIVATE KEY-----" : "-----BEGIN PUBLIC KEY-----";
      case 7: {
        static const char* kSchemes[] = {"postgres://", "mysql://", "mongodb://"};
        std::string s = kSchemes[Below(3)];
        s += Run("abcxyz", 1 + Below(4));
        if (Below(3)) s += ":" + Run("pw12", Below(4));
        if (Below(2)) s += "@";
        return s + Run("dbhost.", Below(6));
      }
      case 8: {
        static const char* kCards[] = {"4111 1111 1111 1111", "4111-1111-1111-1112", "5500000000000004",
                                       "4111\n1111\t1111 1111", "3714 4963 5398 431"};
        return kCards[Below(5)];
      }
      case 9:
        return Run(Below(2) ? kWide : kAlnum.substr(0, 16), 8 + Below(20));  // at times a high-entropy word
      case 10:
        return Run("0123456789", 1 + Below(6));
      case 11:
        return "https://" + Run(kAlnum, 20 + Below(10));
      case 12:
      case 13:
      case 14:
        return kSeparators[Below(kSeparators.size())];
      default:
        return Run("etaoinshrdlu", 1 + Below(8));
    }
  }

  std::string Text() {
    std::string s;
    for (std::size_t i = 0, n = Below(12); i < n; ++i) s += Fragment();
    return s;
  }

  mcp::CallToolResult Result() {
    boost::json::array content;
    for (std::size_t i = 0, n = 1 + Below(3); i < n; ++i) {
      switch (Below(6)) {
        case 0:
          content.push_back(boost::json::object{{"type", "image"}, {"data", Text()}, {"mimeType", "image/png"}});
          break;
        case 1:
          content.push_back(boost::json::object{
              {"type", "text"}, {"text", Text()}, {"annotations", boost::json::object{{"note", Text()}}}});
          break;
        default:
          content.push_back(boost::json::object{{"type", "text"}, {"text", Text()}});
      }
    }
    boost::json::object o;
    if (Below(4) == 0) o["structuredContent"] = boost::json::object{{"value", Text()}};
    o["content"] = std::move(content);
    if (Below(4) == 0) o["isError"] = true;
    return mcp::CallToolResult(std::move(o));
  }

 private:
  std::mt19937 rng_;
};

TEST(DifferentialTest, RandomResults) {
  Corpus corpus(20261215);
  for (int i = 0; i < 4000; ++i) {
    auto result = corpus.Result();
    const std::string what = "case " + std::to_string(i) + ": " + Printable(base::json::Marshal(result.Json()));
    ExpectSame(Defaults(), result, what);
    ExpectSame(RedactAll(), result, what);
  }
}

TEST(DifferentialTest, CraftedRepetitions) {
  const std::vector<std::string> units = {"postgres://a",
                                          "postgres://a sk-ant-",
                                          "sk-ant-",
                                          "postgres://u:",
                                          "mongodb://x:@",
                                          "ghp_",
                                          "AKIA",
                                          "awssecret",
                                          "aws_secret_abc/+",
                                          "4111 ",
                                          "41111111",
                                          "1234 5678 9012 345 ",
                                          "\xff\xfe",
                                          std::string("\0\0sk-", 5),
                                          "\xc2\xa0",
                                          "abcdefghijklmnopqrstuvwxyz0123456789",
                                          "\n",
                                          "\\\"<>&",
                                          "a\nb",
                                          "\xe2\x80\xa8x",
                                          "4111 1111 1111 111 ",
                                          "postgres://a:\n"};
  const std::vector<std::string> tails = {"",  " postgres://user:pw@host",    "4111 1111 1111 1111",
                                          "@", "ghp_" + std::string(40, 'x'), " abcdefghijklmnopqrstuvwxyzABC "};
  for (const auto& unit : units) {
    std::string body;
    while (body.size() < (16 << 10)) body += unit;
    for (const auto& tail : tails) {
      const std::string what = "crafted " + Printable(unit) + " | " + Printable(tail);
      // The same text alone, split over two items, and beside structured content.
      ExpectSame(Defaults(), mcp::CallToolResult::Text(body + tail), what);
      ExpectSame(RedactAll(), mcp::CallToolResult::Text(body + tail), what);
      boost::json::object two;
      two["content"] = boost::json::array{boost::json::object{{"type", "text"}, {"text", body}},
                                          boost::json::object{{"type", "text"}, {"text", tail}}};
      ExpectSame(RedactAll(), mcp::CallToolResult(two), what + " (two items)");
      boost::json::object structured;
      structured["content"] = boost::json::array{boost::json::object{{"type", "text"}, {"text", tail}}};
      structured["structuredContent"] = boost::json::object{{"v", body}};
      ExpectSame(Defaults(), mcp::CallToolResult(structured), what + " (structured)");
    }
  }
}

// Cases where the JSON form finds what the plain texts lack, and the reverse.
TEST(DifferentialTest, WhatOnlyTheJsonFormHolds) {
  const std::vector<std::vector<std::string>> cases = {
      {"postgres://x", "foo@bar"},                   // the frame supplies the ':'
      {"see mysql://host", "no at here"},            // a scheme, no "@"
      {"a@b", "mongodb://x"},                        // "@" only before the scheme
      {"abcdefghij\nklmnopqrstuvwxyz12"},            // two short words joined by the escape
      {"start abcdefghij\nklmnopqrstuvwxyz12 end"},  // the same inside the text
      {"a b\tABCDEFGHIJKL\u2028MNOPQRSTUVWXYZ c"},   // U+2028 splits only the plain text
      {"a b <>&\x01\x02\x03\x04\x05\x06\x07\x08\x0e\x0f\x10\x11\x12\x13\x14 c"},  // escapes alone
      {"qwrsuvzabdfg"},                                                           // one word with the frame around it
      {"word <>&\"\\ words \x01\x02\x03\x04\x05\x06 x"},                          // escapes inside an inner word
      {"4111 1111 1111 1111\n", "x"},
      {"start middle ABCDEFGHIJKLMNOPQRSTU\" more end"},  // 22 bytes, 23 distinct once escaped
      {"start middle ABCDEFGHIJKLMNOPQRST\" more end"},   // one short
      {"", ""},
  };
  for (const auto& texts : cases) {
    boost::json::array content;
    for (const auto& t : texts) content.push_back(boost::json::object{{"type", "text"}, {"text", t}});
    boost::json::object o;
    o["content"] = std::move(content);
    const std::string what = Printable(base::json::Marshal(o));
    ExpectSame(Defaults(), mcp::CallToolResult(o), what);
    ExpectSame(RedactAll(), mcp::CallToolResult(o), what);
  }
}

}  // namespace

namespace {

// More occurrences than a pass keeps positions of: the redaction searches without windows.
TEST(DifferentialTest, MoreOccurrencesThanKept) {
  for (std::string_view unit : {std::string_view("postgres://u:p@h "), std::string_view("AKIAABCDEFGHIJKLMNOP "),
                                std::string_view("4111 1111 1111 1111 ")}) {
    std::string text;
    for (int i = 0; i < 70000; ++i) text += unit;
    ExpectSame(RedactAll(), mcp::CallToolResult::Text(text), std::string(unit));
  }
}

}  // namespace

namespace {

// Credentials glued to each other in clusters apart in prose: a redaction's later steps search the
// pass moved over the earlier steps' replacements, where only the text around each was read again.
TEST(DifferentialTest, ClustersOfCredentials) {
  Corpus corpus(61);
  for (int i = 0; i < 1500; ++i) {
    std::string text;
    for (std::size_t c = 0, clusters = 1 + corpus.Below(4); c < clusters; ++c) {
      text += corpus.Run("etaoinshrdlu ,.", 200 + corpus.Below(600));
      for (std::size_t k = 0, n = 1 + corpus.Below(6); k < n; ++k) text += corpus.Fragment();
    }
    text += corpus.Run("etaoinshrdlu ,.", corpus.Below(300));
    const std::string what = "case " + std::to_string(i) + ": " + Printable(text);
    ExpectSame(RedactAll(), mcp::CallToolResult::Text(text), what);
    ExpectSame(Defaults(), mcp::CallToolResult::Text(text), what);
  }
}

// A replacement that makes or breaks a later expression's match next to it.
TEST(DifferentialTest, ReplacementsThatMakeOrBreakLaterMatches) {
  const std::string prose(400, 'e');
  const std::string key = "AKIAABCDEFGHIJKLMNOP";
  const std::string every = key + " aws_secret_" + std::string(40, 'c') + " ghp_" + std::string(36, 'd') + " sk-ant-" +
                            std::string(32, 'e') + " sk-" + std::string(48, 'f') + " sk_live_" + std::string(24, 'g') +
                            " -----BEGIN EC PRIVATE KEY postgres://a:b@c 4111 1111 1111 1111 ";
  const std::vector<std::string> middles = {
      key + "4111 1111 1111 1111",    // the card gains its word boundary
      "4111 1111 1111 1111" + key,    // at either end
      "postgres://" + key + ":pw@h",  // the replacement brings a ':' of its own
      "mysql://u:p@" + key,           // after the '@'
      "sk_live_" + std::string(24, 'a') + "4111 1111 1111 1111",
      "aws_secret_" + std::string(40, 'a') + " 4111 1111 1111 1111",
      "ghp_" + std::string(36, 'b') + "-----BEGIN RSA PRIVATE KEY",
      key + key + key,
      "postgres://u:p@" + key + "postgres://v:q@4111 1111 1111 1111",
  };
  for (const auto& middle : middles) {
    for (const std::string& edge : {std::string(" "), std::string("x"), std::string()}) {
      // Each expression matches far before, so that each step runs.
      const std::string text = every + prose + edge + middle + edge + prose;
      ExpectSame(RedactAll(), mcp::CallToolResult::Text(text), Printable(middle));
      ExpectSame(Defaults(), mcp::CallToolResult::Text(text), Printable(middle));
    }
  }
}

}  // namespace

namespace {

// Words of every length between spaces, with bytes the JSON writer escapes once or into six
// characters, white space other than the space, and Unicode spaces: the high-entropy check over
// the plain text and over the JSON form, where runs cross the scanner's 64-byte blocks.
TEST(DifferentialTest, EscapedWordsAcrossBlocks) {
  Corpus corpus(64);
  const std::vector<std::string> escapes = {
      "\"",   "\\",   "\n",           "\t",       "\r",           "<",       ">", "&", std::string("\x01", 1),
      "\x7f", "\xff", "\xe2\x80\xa8", "\xc2\xa0", "\xe3\x80\x80", "\xc3\xa9"};
  const std::string_view wide = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=_-.~!$%^*()[]{}|;,?";
  for (int i = 0; i < 1500; ++i) {
    std::string text;
    for (std::size_t w = 0, n = 1 + corpus.Below(12); w < n; ++w) {
      std::string word = corpus.Run(corpus.Below(3) == 0 ? wide : wide.substr(0, 12), corpus.Below(40));
      for (std::size_t e = 0, m = corpus.Below(4); e < m; ++e)
        word.insert(corpus.Below(word.size() + 1), escapes[corpus.Below(escapes.size())]);
      text += word;
      text += corpus.Below(5) == 0 ? std::string(1 + corpus.Below(70), ' ') : " ";
    }
    const std::string what = "case " + std::to_string(i) + ": " + Printable(text);
    ExpectSame(Defaults(), mcp::CallToolResult::Text(text), what);
  }
}

// Text of few distinct characters, where no word can hold enough to qualify, and one word that
// can at its start, middle or end, in plain or escaped form, or with multi-byte characters.
TEST(DifferentialTest, FewCharactersAndOneRichWord) {
  const std::string poor = [] {
    std::string s;
    while (s.size() < (200 << 10)) s += "abab abba \xc2\xa0\xff baab\n";
    return s;
  }();
  const std::vector<std::string> rich = {
      "Xq7#Lm9$Vt2&Wp5*Rz8!Ks3^Jd",          // qualifies as it stands
      "a\"b\"c\"d\"e\"f\"g\"h\"i\"j\"k\"l",  // only its escaped form could
      "\x01\x02\x03\x04\x05\x06\x07\x08\x0e\x0f\x10\x11\x12\x13\x14",
      "\xc3\xa9\xc3\xa8\xc3\xaa\xc3\xab\xc3\xa0\xc3\xa2\xc3\xa4\xc3\xae\xc3\xaf\xc3\xb4\xc3\xb6\xc3\xb9\xc3\xbb"
      "\xc3\xbc\xc3\xa7\xc5\x93\xc3\xa6\xc3\xb1\xc3\xb8\xc3\xa5\xc3\x9f\xce\xb1\xce\xb2",
      "abcdefghijklmnopqrstuv",  // one character short
  };
  for (const auto& word : rich) {
    for (std::size_t at : {std::size_t{0}, poor.size() / 2, poor.size()}) {
      std::string text = poor;
      text.insert(at, " " + word + " ");
      ExpectSame(Defaults(), mcp::CallToolResult::Text(text), Printable(word) + " at " + std::to_string(at));
    }
  }
  ExpectSame(Defaults(), mcp::CallToolResult::Text(poor), "poor alone");
}

}  // namespace

namespace {

// Later steps replace in the text the first one built: matches all shorter than the replacement
// (the text grows), all longer (it shrinks), and of both kinds (it is built anew), at the text's
// start and end too.
TEST(DifferentialTest, LaterStepsReplacingInPlace) {
  const std::string prose(300, 'o');
  const std::string key = "AKIAABCDEFGHIJKLMNOP";
  const std::string shortURL = "mysql://u:p@";                                                          // shorter
  const std::string longURL = "postgres://" + std::string(30, 'u') + ":" + std::string(30, 'p') + "@";  // longer
  const std::string token = "ghp_" + std::string(60, 't');                                              // longer
  const std::string card = "4111 1111 1111 1111";                                                       // shorter
  const std::vector<std::vector<std::string>> layouts = {
      {key, token, token, card, card, shortURL, shortURL},
      {key, longURL, longURL, token},
      {key, shortURL, longURL, shortURL, card},
      {token, key, longURL},
      {card, shortURL, key, card},
  };
  for (const auto& layout : layouts) {
    for (const bool edges : {false, true}) {
      std::string text;
      for (std::size_t k = 0; k < layout.size(); ++k) {
        if (!edges || k > 0) text += prose + " ";
        text += layout[k];
      }
      if (!edges) text += " " + prose;
      ExpectSame(RedactAll(), mcp::CallToolResult::Text(text), Printable(text.substr(0, 200)));
    }
  }
}

}  // namespace
