/*
 * Checks the string helpers with fixed inputs and expected outputs, above all the cases at the
 * edges: empty text, missing separators, bytes outside ASCII and invalid UTF-8. The helpers are
 * called directly and share no state, so the order of the checks does not matter. Quote deserves
 * the most care, since other tests compare whole messages that contain its output.
 */
#include "base/strings.hpp"

#include <gtest/gtest.h>

using namespace corvd::base;

TEST(Quote, MatchesMessageForm) {
  struct Case {
    std::string in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"hello", R"("hello")"},
      {"", R"("")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
      {"bad\xff byte", R"("bad\xff byte")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // encoded surrogate: three invalid bytes
      {"caf\xc3\xa9 \xe2\x98\xba \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x98\xba \xf0\x9f\x98\x80\""},
      {"nb\xc2\xa0sp", R"("nb\u00a0sp")"},              // non-ASCII space
      {"soft\xc2\xadhyphen", R"("soft\u00adhyphen")"},  // format character
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"\xef\xbb\xbf", R"("\ufeff")"},
      {"\xee\x80\x80", R"("\ue000")"},          // private use
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},  // tag character
      {"\xf4\x8f\xbf\xbf", R"("\U0010ffff")"},  // unassigned
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.want;
}

TEST(Strings, SplitLikeGo) {
  using V = std::vector<std::string>;
  // A separator at the end yields a last empty piece, and an empty text yields one empty piece
  // rather than none.
  EXPECT_EQ(Split("a,b,", ","), (V{"a", "b", ""}));
  EXPECT_EQ(Split("", ","), (V{""}));
  EXPECT_EQ(Split("a::b::c", "::"), (V{"a", "b", "c"}));
  // An empty separator splits between characters, so the two bytes of the accented letter stay
  // together.
  EXPECT_EQ(Split("a\xc3\xa9", ""), (V{"a", "\xc3\xa9"}));
  // The number limits the pieces, not the cuts: the last piece keeps the rest, separators
  // included.
  EXPECT_EQ(SplitN("a=b=c", "=", 2), (V{"a", "b=c"}));
  EXPECT_EQ(SplitN("abc", "", 2), (V{"a", "bc"}));
  // Runs of white space count as one gap, and those at the ends produce no empty pieces.
  EXPECT_EQ(Fields("  a \t b\n"), (V{"a", "b"}));
  EXPECT_TRUE(Fields(" \t ").empty());
  EXPECT_EQ(Join({"a", "b", "c"}, ", "), "a, b, c");
  EXPECT_EQ(Join({}, ","), "");
}

TEST(Strings, TrimCaseAndCut) {
  EXPECT_EQ(TrimSpace(" \t\r\nx y\v\f "), "x y");
  EXPECT_EQ(TrimSpace("   "), "");
  EXPECT_EQ(Trim("--x--", "-"), "x");
  EXPECT_EQ(TrimPrefix("corvd-shim", "corvd-"), "shim");
  EXPECT_EQ(TrimPrefix("shim", "corvd-"), "shim");
  EXPECT_EQ(TrimSuffix("file.json", ".json"), "file");
  // Just ASCII letters change case; the bytes of the accented capital pass through untouched.
  EXPECT_EQ(ToLower("Content-TYPE \xc3\x89"), "content-type \xc3\x89");
  EXPECT_EQ(ToUpper("abc-1"), "ABC-1");
  EXPECT_TRUE(EqualFold("Sec-Fetch-Site", "sec-fetch-site"));
  EXPECT_FALSE(EqualFold("abc", "abd"));
  EXPECT_EQ(ReplaceAll("a.b.c", ".", "::"), "a::b::c");
  // The cut is made at the first separator, so a value may contain it again. Without a separator
  // the result is empty, which differs from an empty value.
  auto kv = Cut("key=value=x", "=");
  ASSERT_TRUE(kv.has_value());
  EXPECT_EQ(kv->first, "key");
  EXPECT_EQ(kv->second, "value=x");
  EXPECT_FALSE(Cut("novalue", "=").has_value());
}
