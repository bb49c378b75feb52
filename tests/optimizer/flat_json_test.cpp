// Null stripping and the compact encoding read texts flat when they can; the output must be the
// same as through the general parser's tree, on random and crafted texts: numbers of every
// form, escapes, surrogates, invalid UTF-8, repeated names, empty values, uniform tables, deep
// nesting and texts that are no JSON.
#include "optimizer/flat_json.hpp"

#include <gtest/gtest.h>

#include <random>

#include "optimizer/strip_null.hpp"
#include "optimizer/toon.hpp"

using namespace corvd;

namespace {

// Holds two ways of shaping a JSON text against each other: the public calls, which may read it
// flat, and the detail functions that build the general parser's tree. For one text it compares
// the stripped output, the shorter flag or the error message, and then the compact encoding. The
// texts come from a seeded random generator and from a list of crafted ones. Agreement alone would
// also hold if the flat reader were never used, so the last test asks that reader directly what it
// accepts.
void ExpectSame(std::string_view text) {
  auto flatStrip = optimizer::StripNullEmptyJSON(text);
  auto general = optimizer::detail::StripNullEmptyJSONGeneral(text);
  // This has to stop the check: the branches below open both results according to the general
  // one's state alone.
  ASSERT_EQ(flatStrip.has_value(), general.has_value()) << text;
  if (general) {
    EXPECT_EQ(flatStrip->text, general->text) << text;
    EXPECT_EQ(flatStrip->shorter, general->shorter) << text;
  } else {
    EXPECT_EQ(flatStrip.error().Message(), general.error().Message()) << text;
  }
  // Runs for broken texts too. The encoder reports no error and hands text that is not JSON back
  // as it came, so both ways must return the same input.
  EXPECT_EQ(optimizer::EncodeTOON(text), optimizer::detail::EncodeTOONGeneral(text)) << text;
}

// Builds JSON as text and not as a tree, because the spelling is part of the test: 1E-7, escaped
// letters and stray spaces would be lost if a serializer wrote it. Every choice draws on the one
// engine, so adding or removing a draw changes all the texts that follow.
class Json {
 public:
  explicit Json(unsigned seed) : rng_(seed) {}

  // Gives 0 to n - 1, and n must not be zero. A plain remainder is used because the standard fixes
  // the output of this engine but not that of its distributions, which differ between libraries.
  std::size_t Below(std::size_t n) { return rng_() % n; }

  std::string Number() {
    // These sit where number handling changes: around 1000000, where the encoding turns to
    // exponents, negative zero, integers past 2^53, both ends of the double range, and spellings
    // such as 100.000 that are longer than their value needs.
    static const char* kNumbers[] = {"0",
                                     "-0",
                                     "1",
                                     "-1",
                                     "42",
                                     "999999",
                                     "1000000",
                                     "-1000000",
                                     "12.5",
                                     "0.1",
                                     "-0.0",
                                     "1e5",
                                     "1E-7",
                                     "2.5e+3",
                                     "1e21",
                                     "1e22",
                                     "1e23",
                                     "123456789012345678",
                                     "1234567890123456789",
                                     "9007199254740993",
                                     "0.000001",
                                     "1.7976931348623157e308",
                                     "5e-324",
                                     "3.14159265358979",
                                     "100.000",
                                     "7e0",
                                     "0.30000000000000004"};
    return kNumbers[Below(std::size(kNumbers))];
  }

  std::string String() {
    static const char* kPieces[] = {"a",
                                    "name",
                                    "",
                                    " ",
                                    "x y",
                                    "\\n",
                                    "\\\"",
                                    "\\\\",
                                    "\\/",
                                    "\\u0041",
                                    "\\u00e9",
                                    "\\u2028",
                                    "\\ud83d\\ude00",
                                    "\\ud800",
                                    "\\udc00",
                                    "é",
                                    "\xff",
                                    "<b>&amp;</b>",
                                    "#tag",
                                    "'q'",
                                    "\\t",
                                    "\\u0000",
                                    "日本"};
    std::string s = "\"";
    // The count, 0 to 3, is drawn once in the initializer; in the condition it would be drawn
    // again on each pass.
    for (std::size_t i = 0, n = Below(4); i < n; ++i) s += kPieces[Below(std::size(kPieces))];
    return s + "\"";
  }

  std::string Key() {
    static const char* kKeys[] = {"\"id\"", "\"name\"", "\"a\"", "\"b\"", "\"\"", "\"x y\"", "\"\\u0061\"", "\"é\""};
    return kKeys[Below(std::size(kKeys))];
  }

  std::string Value(int depth) {
    // Beyond depth 4 only the picks 0 to 4 are left, all of them scalars, and that is what ends
    // the recursion.
    const std::size_t pick = depth > 4 ? Below(5) : Below(9);
    switch (pick) {
      case 0:
        return "null";
      case 1:
        return Below(2) ? "true" : "false";
      case 2:
        return Number();
      case 3:
      case 4:
        return String();
      case 5:
      case 6:
        return Object(depth);
      case 7:
        return Table(depth);
      default:
        return Array(depth);
    }
  }

  std::string Object(int depth) {
    std::string s = "{";
    for (std::size_t i = 0, n = Below(5); i < n; ++i) {
      if (i) s += ",";
      // Below(3) is zero one time in three, and then the colon gets spaces around it.
      s += Key() + (Below(3) ? ":" : " : ") + Value(depth + 1);
    }
    return s + "}";
  }

  std::string Array(int depth) {
    std::string s = "[";
    for (std::size_t i = 0, n = Below(5); i < n; ++i) {
      if (i) s += Below(4) ? "," : " ,\n ";
      s += Value(depth + 1);
    }
    return s + "]";
  }

  // An array of objects with the same names, now and then one that differs.
  std::string Table(int depth) {
    std::string s = "[";
    for (std::size_t i = 0, n = 1 + Below(4); i < n; ++i) {
      if (i) s += ",";
      // A cell counts as two levels, so tables directly inside tables start at depths 0, 2 and 4
      // and no deeper. This keeps the texts from growing too large.
      s += "{\"id\":" + Number() + ",\"name\":" + Value(depth + 2);
      // About one row in six gets a third name. Next to a row without it, the array is no longer
      // uniform and has to be written as a list.
      if (Below(6) == 0) s += ",\"extra\":1";
      s += "}";
    }
    return s + "]";
  }

 private:
  std::mt19937 rng_;
};

TEST(ShapingFlatTest, RandomTexts) {
  // The fixed seed brings a failure back on the next run of the same build.
  Json gen(49);
  for (int i = 0; i < 3000; ++i) {
    std::string text = gen.Value(0);
    // Whitespace outside the root value is legal. It also lengthens the input, and so shifts the
    // point at which an output counts as shorter.
    if (i % 7 == 0) text = " \n" + text + "\t";
    ExpectSame(text);
  }
}

TEST(ShapingFlatTest, CraftedTexts) {
  // One text has 1000 levels and the other 1001. A nesting limit must fall at the same depth for
  // both readers, or one would refuse a text that the other accepts.
  std::string deep;
  for (int i = 0; i < 1000; ++i) deep += "[";
  for (int i = 0; i < 1000; ++i) deep += "]";
  std::string tooDeep = "[" + deep + "]";
  // Repeated names, rows with their names in another order, then broken texts such as a trailing
  // comma, a leading zero, a raw control byte or text after the root. No expected output is
  // listed, as the general parser serves as the reference.
  for (std::string_view text :
       {std::string_view(R"({"a":1,"a":2})"), std::string_view(R"({"b":null,"a":{"c":null},"d":[]})"),
        std::string_view(R"([{"a":1,"b":2},{"b":3,"a":4}])"), std::string_view(R"([{"a":1},{"a":2,"a":3}])"),
        std::string_view(""), std::string_view("nul"), std::string_view("[1,]"), std::string_view("{\"a\"}"),
        std::string_view("01"), std::string_view("1."), std::string_view("\"\x01\""), std::string_view("[1] x"),
        std::string_view("\"\\x\""), std::string_view("\"\\u12\""), std::string_view("-"), std::string_view("1e999"),
        std::string_view(deep), std::string_view(tooDeep)}) {
    ExpectSame(text);
  }
}

TEST(ShapingFlatTest, PlainTextsAreReadFlat) {
  // What the benchmarks measure takes the flat road.
  EXPECT_TRUE(optimizer::flat::Document::Read(R"([{"id":1,"name":"user 1","score":12.5,"team":null,"tags":[]}])"));
  // A surrogate pair is valid JSON, yet the flat reader turns it down. Its refusal therefore says
  // nothing about whether the text is broken; it only means that the general parser has to decide.
  EXPECT_FALSE(optimizer::flat::Document::Read(R"({"s":"\ud83d\ude00"})"));
  EXPECT_FALSE(optimizer::flat::Document::Read("{\"s\":\"\xff\"}"));
}

}  // namespace
