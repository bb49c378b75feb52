// The compact encoding and null stripping, byte for byte: the worked examples, the edge list and
// the number forms.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "base/json.hpp"
#include "optimizer/strip_null.hpp"
#include "optimizer/toon.hpp"

using namespace corvd;

namespace {

// Encodes whatever the text is, shorter or not.
std::string Encode(std::string_view jsonText) {
  auto v = base::json::Parse(jsonText);
  EXPECT_TRUE(v) << jsonText;
  std::string out;
  // EXPECT_TRUE does not end the function, so a text that failed to parse must not be dereferenced
  // here. It gives an empty string.
  if (v) optimizer::encodeTOONValue(*v, 0, out);
  return out;
}

TEST(Toon, WorkedExampleOne) {
  const std::string in =
      R"({"name":"demo","tags":["a","b c"],"items":[{"id":1,"ok":true},{"id":2,"ok":false}],"meta":{"count":2,"note":null}})";
  // Members come out sorted by name, not in input order. The objects in items share their names,
  // so they become a table with one header line and tab-separated rows; tags is a plain list,
  // where 'b c' is quoted for its space.
  EXPECT_EQ(Encode(in),
            "items\n  # id\tok\n  1\ttrue\n  2\tfalse\nmeta\n  count 2\n  note ~\nname demo\ntags\n  - a\n  - 'b c'\n");
}

TEST(Toon, WorkedExampleTwo) {
  const std::string in = R"([{"k":"it's"},{"k":"v","n":1000000},[],"",null,true])";
  // The elements are of mixed kinds, so this is a list. An apostrophe is doubled inside quotes,
  // and the empty array, the empty string and null each get a mark of their own.
  EXPECT_EQ(Encode(in), "-\n  k 'it''s'\n-\n  k v\n  n 1e+06\n-\n  (empty)\n- ''\n- ~\n- true\n");
}

TEST(Toon, EdgeCases) {
  struct Case {
    std::string name, in, out;
  };
  // Numbers pass through a double, so 9007199254740993, which is 2^53 + 1, ends in 992. One
  // missing member is enough to turn a table into a list. Strings such as "true" or "12" look just
  // like the values they resemble, so the original types cannot be read back from the output.
  const std::vector<Case> cases = {
      {"integer beyond 2^53 becomes the nearest double", R"({"n":12345678901234567891})", "n 1.2345678901234567e+19\n"},
      {"odd integer above 2^53", R"([9007199254740993])", "- 9.007199254740992e+15\n"},
      {"empty object member: the name alone", R"({"a":{},"b":1})", "a\nb 1\n"},
      {"one-element array of an object is a table", R"([{"x":1,"y":"z"}])", "# x\ty\n1\tz\n"},
      {"shared names but one lacks a member: a list", R"([{"a":1,"b":2},{"a":3}])", "-\n  a 1\n  b 2\n-\n  a 3\n"},
      {"object cell is compact sorted JSON; tab cell quoted", R"([{"c":{"z":1,"a":"<"},"t":"a\tb"}])",
       "# c\tt\n{\"a\":\"\\u003c\",\"z\":1}\t'a\tb'\n"},
      {"line feed in a string: quoted across lines", R"({"s":"one\ntwo"})", "s 'one\ntwo'\n"},
      {"array of empty objects is a list", R"([{},{}])", "-\n-\n"},
      {"values that look like others stay bare", R"x(["true","~","12","-","(empty)","é"])x",
       "- true\n- ~\n- 12\n- -\n- (empty)\n- é\n"},
      {"quoting characters", R"(["a#b","a\\b","a\"b","a\rb"])", "- 'a#b'\n- 'a\\b'\n- 'a\"b'\n- 'a\rb'\n"},
      {"top-level scalar has no line feed", R"("x y")", "'x y'"},
      {"nested arrays", R"([[1,2],[]])", "-\n  - 1\n  - 2\n-\n  (empty)\n"},
      {"members in byte order", R"({"b":1,"B":2,"a":3})", "B 2\na 3\nb 1\n"},
      {"a later duplicate member wins", R"({"a":1,"a":2})", "a 2\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(Encode(c.in), c.out) << c.name;
}

TEST(Toon, NumberForms) {
  // The exponent form starts at 1e6 and below 1e-4: 999999 and 0.0001 stay plain, 1000000 and
  // 0.00001 do not. The exponent has at least two digits.
  const std::vector<std::pair<double, std::string>> cases = {
      {42, "42"},
      {3.14, "3.14"},
      {-0.5, "-0.5"},
      {0.0001, "0.0001"},
      {123456, "123456"},
      {1e6, "1e+06"},
      {1234567, "1.234567e+06"},
      {1e-5, "1e-05"},
      {0, "0"},
      {1e21, "1e+21"},
      {1.5e-300, "1.5e-300"},
      {999999, "999999"},
  };
  for (const auto& [f, want] : cases) {
    std::string out;
    optimizer::encodeTOONNumber(f, out);
    EXPECT_EQ(out, want) << f;
  }
}

TEST(Toon, EncodeKeepsTextThatIsNotJSONOrNotShorter) {
  EXPECT_EQ(optimizer::EncodeTOON("not json"), "not json");
  EXPECT_EQ(optimizer::EncodeTOON("[1]"), "[1]");  // "- 1\n" is longer
  // The names are written once in place of once per row, which takes this from 41 bytes to 18.
  const std::string table = R"([{"id":1,"name":"a"},{"id":2,"name":"b"}])";
  EXPECT_EQ(optimizer::EncodeTOON(table), "# id\tname\n1\ta\n2\tb\n");
}

TEST(StripNull, TheExampleKeepsOrderAndInnerEmptiness) {
  boost::json::value in =
      boost::json::parse(R"({"a":null,"b":"","c":[],"d":{},"e":0,"f":false,"g":[null,""],"h":{"i":null}})");
  // Emptiness is judged on the input value and only for object members. So g keeps its null and
  // its empty string, and h, which held a member, stays behind as an empty object after losing it.
  auto out = optimizer::StripNullEmpty(in);
  EXPECT_EQ(base::json::Marshal(out), R"({"e":0,"f":false,"g":[null,""],"h":{}})");
}

TEST(StripNull, JSONTextIsSortedCompactAndReportsShrinking) {
  auto r = optimizer::StripNullEmptyJSON(R"({ "z": 1.50, "a": null, "m": "<&>" , "big": 12345678901234567891 })");
  ASSERT_TRUE(r);
  // The text is parsed and written anew: spaces go, names are sorted, 1.50 becomes 1.5, and the
  // big integer loses its last digits in a double. Each of <, & and > grows to a six-byte escape,
  // yet the whole is still shorter.
  EXPECT_EQ(r->text, R"({"big":12345678901234567000,"m":"\u003c\u0026\u003e","z":1.5})");
  EXPECT_TRUE(r->shorter);
  auto same = optimizer::StripNullEmptyJSON(R"({"a":1})");
  ASSERT_TRUE(same);
  EXPECT_FALSE(same->shorter);
  EXPECT_FALSE(optimizer::StripNullEmptyJSON("{broken"));
}

}  // namespace
