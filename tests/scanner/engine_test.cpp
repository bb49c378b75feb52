// The engine's fast paths against the slow ones they stand for: the pass moved over replacements
// against a fresh pass over the new text, and the card scan against RE2's own search, on random
// texts with credentials planted next to each other, overlapping and cut by the replacements.
#include "scanner/engine.hpp"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <algorithm>
#include <random>

#include "base/json.hpp"
#include "scanner/scanner.hpp"

using namespace corvd::scanner;
using namespace corvd::scanner::detail;

namespace {

std::size_t IndexOf(std::string_view type) {
  const auto& t = BuiltinPatterns();
  for (std::size_t i = 0; i < t.size(); ++i)
    if (t[i].Type == type) return i;
  return t.size();
}

// Every row with an expression keeps its positions.
std::uint32_t AllRows() {
  std::uint32_t set = 0;
  const auto& t = BuiltinPatterns();
  for (std::size_t i = 0; i < t.size(); ++i)
    if (t[i].Regex) set |= 1U << i;
  return set;
}

class Planted {
 public:
  explicit Planted(unsigned seed) : rng_(seed) {}

  std::size_t Below(std::size_t n) { return rng_() % n; }

  std::string Run(std::string_view alphabet, std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s.push_back(alphabet[Below(alphabet.size())]);
    return s;
  }

  // A credential, a part of one, or what joins them.
  std::string Piece() {
    static const std::string_view kAlnum = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    static const std::vector<std::string> kJoins = {"", "", " ", "-", ":", "@", "x", "_", "\n", "4", "]", "/"};
    switch (Below(12)) {
      case 0:
        return "AKIA" + Run("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789", 12 + Below(8));
      case 1:
        return "aws_secret_" + Run("abcdef0123456789/+-_", 36 + Below(6));
      case 2:
        return "ghp_" + Run(kAlnum, 30 + Below(10));
      case 3:
        return "sk-ant-" + Run("abcdef0123-_", 28 + Below(8));
      case 4:
        return "sk-" + Run(kAlnum, 44 + Below(8));
      case 5:
        return "sk_live_" + Run(kAlnum, 20 + Below(8));
      case 6:
        return Below(2) ? "-----BEGIN RSA PRIVATE KEY" : "-----BEGIN EC PRIV";
      case 7:
        return std::string(Below(2) ? "postgres://" : "mysql://") + Run("uabc", 1 + Below(3)) +
               (Below(3) ? ":" + Run("pw", 1 + Below(3)) : "") + (Below(2) ? "@" : "") + Run("hdb.", Below(5));
      case 8:
        return Run("3456", 1) + Run("0123456789", 3) + Run(" -", Below(2)) + Run("0123456789", 4) +
               Run(" \n-", Below(2)) + Run("0123456789", 4) + Run(" -\t", Below(2)) + Run("0123456789", 3 + Below(3));
      case 9:
        return Run("0123456789 ", 1 + Below(8));
      default:
        return kJoins[Below(kJoins.size())];
    }
  }

  // Clusters of pieces, some glued together, apart by prose so that changes have room around them.
  std::string Text() {
    std::string s;
    for (std::size_t c = 0, clusters = 1 + Below(5); c < clusters; ++c) {
      s += Run("etaoinshrdlu  ,.", 100 + Below(700));
      for (std::size_t p = 0, n = 1 + Below(6); p < n; ++p) s += Piece();
    }
    return s + Run("etaoinshrdlu  ", Below(200));
  }

  // Spans of text to replace, in order, apart or touching: matches of the table's expressions as a
  // redaction replaces them, some widened or narrowed to cut through what is around them.
  std::vector<Span> Spans(std::string_view text) {
    std::vector<Span> candidates;
    for (const auto& p : BuiltinPatterns()) {
      if (!p.Regex) continue;
      for (Span m : AllMatches(p, text)) {
        if (Below(3) == 0) {
          m.begin = m.begin >= 3 ? m.begin - Below(4) : m.begin;
          m.end = std::min(text.size(), m.end + Below(4));
        } else if (Below(3) == 0 && m.end - m.begin > 4) {
          m.begin += Below(3);
          m.end -= Below(3);
        }
        candidates.push_back(m);
      }
    }
    for (std::size_t k = 0, n = Below(3); k < n; ++k) {  // and anywhere
      const std::size_t at = Below(text.size() + 1);
      candidates.push_back({at, std::min(text.size(), at + Below(30))});
    }
    std::sort(candidates.begin(), candidates.end(),
              [](const Span& a, const Span& b) { return a.begin < b.begin || (a.begin == b.begin && a.end < b.end); });
    std::vector<Span> out;
    for (const Span& c : candidates) {
      if (!out.empty() && c.begin < out.back().end) continue;
      if (Below(4) == 0) continue;
      out.push_back(c);
    }
    return out;
  }

  std::string Replacement() {
    static const std::vector<std::string> kReplacements = {"[REDACTED:DB_CONNECTION_STRING]",
                                                           "[REDACTED:CREDIT_CARD]",
                                                           "",
                                                           "x",
                                                           "4111 1111 1111 1111",
                                                           "AKIA",
                                                           "postgres://",
                                                           ":",
                                                           "@",
                                                           "sk-ant-",
                                                           "0000"};
    return kReplacements[Below(kReplacements.size())];
  }

 private:
  std::mt19937 rng_;
};

std::string Replaced(std::string_view text, const std::vector<Span>& spans, std::string_view replacement) {
  std::string out;
  AppendReplaced(out, text, spans, replacement);
  return out;
}

TEST(EngineTest, MovedPassKeepsWhatAFreshPassKeeps) {
  const Engine& engine = EngineFor(AllRows());
  Planted planted(20261215);
  int moved = 0;
  for (int i = 0; i < 3000; ++i) {
    const std::string text = planted.Text();
    const auto spans = planted.Spans(text);
    const std::string replacement = planted.Replacement();
    const std::string next = Replaced(text, spans, replacement);
    const PassResult old = Pass(engine, text);
    const PassResult fresh = Pass(engine, next);
    const PassResult got = PassAfterReplacing(engine, old, next, spans, replacement.size());
    const std::string what = "case " + std::to_string(i) + ": " + corvd::base::json::QuoteString(next).substr(0, 300);
    ASSERT_EQ(got.ends.size(), fresh.ends.size()) << what;
    for (std::size_t r = 0; r < fresh.ends.size(); ++r) {
      ASSERT_EQ(got.ends[r].dense, fresh.ends[r].dense) << what << " row " << r;
      ASSERT_EQ(got.starts[r].dense, fresh.starts[r].dense) << what << " row " << r;
      EXPECT_EQ(got.ends[r].at, fresh.ends[r].at) << what << " row " << r;
      EXPECT_EQ(got.starts[r].at, fresh.starts[r].at) << what << " row " << r;
    }
    // And the matches searched through either are the same.
    for (std::size_t r = 0; r < BuiltinPatterns().size(); ++r) {
      const Pattern& p = BuiltinPatterns()[r];
      if (!p.Regex) continue;
      ASSERT_EQ(AllMatchesIn(p, r, next, got), AllMatches(p, next)) << what << " row " << r;
    }
    // A fresh pass finds afresh what matches anywhere; the moved one leaves that as it was.
    moved += got.found != fresh.found;
  }
  EXPECT_GT(moved, 300);  // the windows, not a pass over the whole text, answered many cases
}

// Each credential at its longest between two characters, with a replacement on either side of it,
// touching it or not, that turns a word boundary on or off, or cuts into it.
TEST(EngineTest, MovedPassAtTheEdgesOfMatches) {
  const Engine& engine = EngineFor(AllRows());
  const std::vector<std::string> credentials = {"4111 1111-1111\t1111",
                                                "5500000000000004",
                                                "AKIAABCDEFGHIJKLMNOP",
                                                "aws_secret_" + std::string(40, 'a'),
                                                "AWS SECRET " + std::string(39, '/'),
                                                "-----BEGIN OPENSSH PRIVATE KEY",
                                                "ghp_" + std::string(255, 'Z'),
                                                "sk-ant-" + std::string(40, '-'),
                                                "sk-" + std::string(48, '9'),
                                                "sk_live_" + std::string(30, 'q'),
                                                "mongodb://u:p@",
                                                "postgres://a:b@c"};
  const std::vector<std::string> neighbours = {" ", "x", "-", "]", "@", ":", "7"};
  const std::vector<std::string> replacements = {"", "x", " ", "AKIA", "]", "9", "postgres://u", ":p@"};
  const std::string filler(200, '.');
  int cases = 0;
  for (const auto& credential : credentials) {
    for (const auto& left : neighbours) {
      for (const auto& right : neighbours) {
        const std::string text = filler + left + credential + right + filler;
        const std::size_t at = filler.size() + left.size();
        const std::size_t end = at + credential.size();
        // Spans on the left neighbour, the right one, just apart from each, and inside (up to the
        // last byte of the longest literal).
        const std::vector<std::vector<Span>> spanSets = {
            {{at - 1, at}}, {{end, end + 1}}, {{at - 2, at - 1}}, {{end + 1, end + 2}}, {{at - 1, at}, {end, end + 1}},
            {{at, at + 2}}, {{end - 2, end}}, {{at + 4, at + 5}}, {{at + 9, at + 10}},  {{at + 10, at + 11}},
            {{at, end}}};
        for (const auto& spans : spanSets) {
          for (const auto& replacement : replacements) {
            const std::string next = Replaced(text, spans, replacement);
            const PassResult got = PassAfterReplacing(engine, Pass(engine, text), next, spans, replacement.size());
            const PassResult fresh = Pass(engine, next);
            const std::string what = corvd::base::json::QuoteString(next.substr(190, next.size() - 380));
            for (std::size_t r = 0; r < fresh.ends.size(); ++r) {
              ASSERT_EQ(got.ends[r].at, fresh.ends[r].at) << what << " row " << r;
              ASSERT_EQ(got.starts[r].at, fresh.starts[r].at) << what << " row " << r;
            }
            ++cases;
          }
        }
      }
    }
  }
  EXPECT_EQ(cases, 12 * 7 * 7 * 11 * 8);
}

TEST(EngineTest, CardScanFindsWhatRE2Finds) {
  const std::size_t card = IndexOf("CREDIT_CARD");
  const Pattern& p = BuiltinPatterns()[card];
  std::mt19937 rng(7);
  const std::string_view alphabet = "0123456789345634563456 - \t\n\r\f\vx_A.\xc2\xa0";
  for (int i = 0; i < 20000; ++i) {
    std::string text;
    for (std::size_t k = 0, n = rng() % 90; k < n; ++k) text.push_back(alphabet[rng() % alphabet.size()]);
    // The ends of the one match each start can have, by RE2 anchored there.
    std::vector<std::size_t> want;
    for (std::size_t s = 0; s <= text.size(); ++s) {
      re2::StringPiece m;
      if (p.Regex->Match(re2::StringPiece(text.data(), text.size()), s, text.size(), re2::RE2::ANCHOR_START, &m, 1))
        want.push_back(s + m.size());
    }
    const std::string what = corvd::base::json::QuoteString(text);
    ASSERT_EQ(CardEnds(text, 1000), want) << what;
    const auto first = CardEnds(text, 1);
    ASSERT_EQ(first.size(), want.empty() ? 0U : 1U) << what;
    if (!want.empty()) {
      ASSERT_EQ(first.front(), want.front()) << what;
    }
  }
}

}  // namespace
