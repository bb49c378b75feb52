// The linear finders against the expressions they stand for: the same matches on random texts
// made of the patterns' own pieces, and crafted repetitions that a backtracking search would
// take quadratic time over.
#include <gtest/gtest.h>

#include <random>

#include "scanner/patterns.hpp"

using namespace corvd::scanner;

namespace {

std::string RandomText(std::mt19937& rng) {
  static const std::vector<std::string> pieces = {"postgres://",
                                                  "mysql://",
                                                  "mongodb://",
                                                  "sk-",
                                                  "sk-ant-",
                                                  "sk_live_",
                                                  "ghp_",
                                                  "ghs_",
                                                  "gh",
                                                  "AKIA",
                                                  "aws",
                                                  "AWS",
                                                  "Aws",
                                                  "secret",
                                                  "SECRET",
                                                  "_",
                                                  "-",
                                                  ":",
                                                  "@",
                                                  " ",
                                                  "\n",
                                                  "\t",
                                                  "/",
                                                  "+",
                                                  "4111",
                                                  "4111 1111 1111 1111",
                                                  "5500-",
                                                  "-----BEGIN ",
                                                  "RSA PRIVATE KEY",
                                                  "EC ",
                                                  "PRIVATE KEY",
                                                  "é"};
  static const std::string alnum = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string s;
  std::size_t n = rng() % 40;
  for (std::size_t i = 0; i < n; ++i) {
    if (rng() % 3 == 0) {
      std::size_t run = rng() % 60;
      bool lower = rng() % 2;
      for (std::size_t j = 0; j < run; ++j) s.push_back(alnum[rng() % (lower ? 36 : alnum.size())]);
    } else {
      s += pieces[rng() % pieces.size()];
    }
  }
  return s;
}

TEST(FindersTest, AgreeWithTheExpressions) {
  std::mt19937 rng(7);
  int matches = 0;
  for (int round = 0; round < 4000; ++round) {
    std::string text = RandomText(rng);
    for (const auto& p : BuiltinPatterns()) {
      if (!p.Regex) continue;
      for (std::size_t from : {std::size_t{0}, text.size() / 3, text.size() / 2}) {
        auto want = detail::RegexFind(*p.Regex, text, from);
        auto got = p.Find(text, from);
        ASSERT_EQ(want.has_value(), got.has_value()) << p.Type << " from " << from << " in: " << text;
        if (want) {
          ++matches;
          ASSERT_EQ(*want, *got) << p.Type << " from " << from << " in: " << text;
        }
      }
      std::string replaced =
          boost::regex_replace(text, *p.Regex, "[X]", boost::match_default | boost::regex_constants::format_literal);
      ASSERT_EQ(ReplaceAll(p, text, "[X]"), replaced) << p.Type << " in: " << text;
    }
  }
  // The random texts reach every pattern often enough to mean something.
  EXPECT_GT(matches, 2000);
}

TEST(FindersTest, CraftedRepetitionsStillFindTheRealMatch) {
  std::string many;
  while (many.size() < (1u << 20)) many += "postgres://a";
  std::string tail = " postgres://user:pw@host";
  const auto& db = BuiltinPatterns()[7];
  ASSERT_EQ(db.Type, "DB_CONNECTION_STRING");
  EXPECT_FALSE(Matches(db, many));
  auto m = db.Find(many + tail, 0);
  ASSERT_TRUE(m);
  // The first scheme's user part ends at the next scheme's ":", and its password runs on to
  // the only "@", at the very end.
  EXPECT_EQ(m->begin, 0u);
  EXPECT_EQ(m->end, many.size() + tail.find('@') + 1);

  std::string keys;
  while (keys.size() < (1u << 20)) keys += "sk-ant-";
  const auto& anthropic = BuiltinPatterns()[3];
  ASSERT_EQ(anthropic.Type, "ANTHROPIC_KEY");
  auto k = anthropic.Find(keys, 0);
  ASSERT_TRUE(k);
  EXPECT_EQ(k->end, keys.size());
}

}  // namespace
