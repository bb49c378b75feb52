/*
 * Checks the JSON layer by exact text, so any change in escaping, number form or member order
 * fails here. Marshal and its variants write values in member order, with line-feed and indented
 * forms; AppendSorted writes members in byte order with numbers reduced to doubles. Parse is
 * tested for round trips, for limits reported as errors, and for repairing bad UTF-8 and unpaired
 * surrogates instead of refusing them. ParseFirst differs in accepting text after the first value.
 */
#include "base/json.hpp"

#include <gtest/gtest.h>

#include <boost/describe.hpp>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <vector>

namespace json = corvd::base::json;
namespace bj = boost::json;

namespace golden {
// The fields are deliberately not in alphabetical order, so the output shows whether declaration
// order is kept.
struct Row {
  std::string zeta;
  int64_t alpha = 0;
  std::vector<int> list;
  std::map<std::string, int> attrs;
};
// Describes the members to Boost; MarshalValue's output follows the order of this list.
BOOST_DESCRIBE_STRUCT(Row, (), (zeta, alpha, list, attrs))
}  // namespace golden

TEST(JsonMarshal, StringEscapesGolden) {
  struct Case {
    std::string in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"line\u2028para\u2029end", R"("line\u2028para\u2029end")"},
      {"\b\f\n\r\t\x01\x1f\x7f", R"("\u0008\u000c\n\r\t\u0001\u001f)"
                                 "\x7f\""},
      {std::string("nul\0x", 5), R"("nul\u0000x")"},
      {"back\\slash \"q\" /", R"("back\\slash \"q\" /")"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"real \xef\xbf\xbd kept", "\"real \xef\xbf\xbd kept\""},
      // Invalid UTF-8: every bad byte becomes one U+FFFD escape.
      {"a\xff"
       "b",
       R"("a\ufffdb")"},
      {"\xe2\x82", R"("\ufffd\ufffd")"},                      // truncated sequence
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},            // encoded surrogate
      {"\xc0\xaf", R"("\ufffd\ufffd")"},                      // overlong form
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
      {"", R"("")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json::Marshal(bj::value(c.in)), c.want) << "input " << c.in;
    // QuoteString must give the same text as marshalling a string value, so the two can stand in
    // for each other.
    EXPECT_EQ(json::QuoteString(c.in), c.want);
  }
}

TEST(JsonMarshal, NumberFormsGolden) {
  struct Case {
    double in;
    const char* want;
  };
  // The exponent form starts at 1e21 and below 1e-6: 1e20 is written out in full but 1e21 becomes
  // "1e+21", and 0.000001 stays plain while 1e-7 does not. The digits are the shortest that read
  // back to the same double, padded with zeros, so 1.2345678901234568e20 ends in "680000".
  const std::vector<Case> cases = {
      {1.0, "1"},
      {1.5, "1.5"},
      {1e21, "1e+21"},
      {1e-7, "1e-7"},
      {0.000001, "0.000001"},
      {123456789.0, "123456789"},
      {-0.0, "-0"},
      {0.0, "0"},
      {1.5e-10, "1.5e-10"},
      {1e100, "1e+100"},
      {1e20, "100000000000000000000"},
      {1.2345678901234568e20, "123456789012345680000"},
      {0.1, "0.1"},
      {-2.5e-7, "-2.5e-7"},
      {3.141592653589793, "3.141592653589793"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {123.456e5, "12345600"},
      {9.999999999999999e20, "999999999999999900000"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json::Marshal(bj::value(c.in)), c.want) << "value " << c.in;
  }
  // Integers are written from their 64-bit value, so both extremes keep every digit instead of
  // being rounded through a double.
  EXPECT_EQ(json::Marshal(bj::value(std::numeric_limits<int64_t>::min())), "-9223372036854775808");
  EXPECT_EQ(json::Marshal(bj::value(std::numeric_limits<uint64_t>::max())), "18446744073709551615");
  // JSON has no form for NaN or infinity, so both become null.
  EXPECT_EQ(json::Marshal(bj::value(std::nan(""))), "null");
  EXPECT_EQ(json::Marshal(bj::value(-std::numeric_limits<double>::infinity())), "null");
}

TEST(JsonMarshal, StructFieldOrderAndSortedMaps) {
  golden::Row row{"z", 7, {1, 2}, {{"b", 1}, {"a", 2}}};
  EXPECT_EQ(json::MarshalValue(row), R"({"zeta":"z","alpha":7,"list":[1,2],"attrs":{"a":2,"b":1}})");

  bj::object o;  // insertion order is kept, not sorted
  o["z"] = 1;
  o["a"] = nullptr;
  o["m"] = bj::array{true, false, bj::object{}};
  EXPECT_EQ(json::Marshal(o), R"({"z":1,"a":null,"m":[true,false,{}]})");
}

TEST(JsonSorted, MembersInByteOrderAndNumbersAsBinary64Golden) {
  struct Case {
    std::string in;
    json::ControlEscapes controls;
    std::string want;
  };
  const std::vector<Case> cases = {
      {R"({"b":1,"a":{"z":[3,{"y":null,"x":true}],"B":false},"":"e"})", json::ControlEscapes::Unicode,
       R"({"":"e","a":{"B":false,"z":[3,{"x":true,"y":null}]},"b":1})"},
      {R"([10,10.0,1e2,-0.0,1.5e-7,1e21,9007199254740993,18446744073709551615])", json::ControlEscapes::Unicode,
       R"([10,10,100,-0,1.5e-7,1e+21,9007199254740992,18446744073709552000])"},
      {R"({"\u00e9":1,"e":2,"<k>":"a&b"})", json::ControlEscapes::Unicode,
       R"({"\u003ck\u003e":"a\u0026b","e":2,"é":1})"},
      {R"(["\b\f\n\u0001"])", json::ControlEscapes::Unicode, R"(["\u0008\u000c\n\u0001"])"},
      {R"({"k\b":"\b\f\n\u0001"})", json::ControlEscapes::Short, R"({"k\b":"\b\f\n\u0001"})"},
  };
  for (const auto& c : cases) {
    std::string out;
    json::AppendSorted(out, *json::Parse(c.in), c.controls);
    EXPECT_EQ(out, c.want) << c.in;
  }
}

TEST(JsonMarshal, LineAddsOneLineFeed) {
  EXPECT_EQ(json::MarshalLine(bj::object{{"ok", true}}), "{\"ok\":true}\n");
  EXPECT_EQ(json::MarshalLine(nullptr), "null\n");
}

TEST(JsonMarshal, IndentLikeGo) {
  bj::object o;
  o["a"] = 1;
  o["b"] = bj::array{};
  o["c"] = bj::object{};
  o["d"] = bj::array{1, bj::object{{"e<", nullptr}}};
  // The prefix goes on every line but the first, since the caller has already placed that one.
  // Empty arrays and objects stay on one line.
  const char* want =
      "{\n"
      ">  \"a\": 1,\n"
      ">  \"b\": [],\n"
      ">  \"c\": {},\n"
      ">  \"d\": [\n"
      ">    1,\n"
      ">    {\n"
      ">      \"e\\u003c\": null\n"
      ">    }\n"
      ">  ]\n"
      ">}";
  EXPECT_EQ(json::MarshalIndent(o, ">", "  "), want);
  EXPECT_EQ(json::MarshalIndent(bj::value("x"), "", "\t"), "\"x\"");
}

TEST(JsonParse, ParsesAndRoundTrips) {
  // The text has to be in the writer's own form to survive unchanged: "b" stands before "a" to
  // show that order is kept, and "<" is already escaped.
  const std::string text = R"({"b":[1,2.5,"x\u003c"],"a":{"n":null,"t":true},"big":18446744073709551615})";
  auto v = json::Parse(text);
  ASSERT_TRUE(v.has_value()) << v.error().Message();
  EXPECT_EQ(json::Marshal(*v), text);
}

TEST(JsonParse, ErrorsAsValues) {
  struct Case {
    std::string in;
    json::ParseLimits limits;
    std::string want;
  };
  // Offsets count from 0: in "[1,]" the bracket at 3 is the first wrong byte, and with a depth of
  // 3 the fourth "[" at 3 is the one refused. The 21-byte input is turned down for its size,
  // although it is valid JSON.
  const std::vector<Case> cases = {
      {"", {}, "json: unexpected end of JSON input"},
      {R"({"a":)", {}, "json: unexpected end of JSON input"},
      {"[1,]", {}, "json: syntax error at offset 3"},
      {"{} x", {}, "json: extra data at offset 3"},
      {"[[[[1]]]]", {.maxBytes = 100, .maxDepth = 3}, "json: nesting exceeds the maximum depth of 3 at offset 3"},
      {std::string(20, ' ').append("1"),
       {.maxBytes = 16, .maxDepth = 8},
       "json: input of 21 bytes exceeds the limit of 16 bytes"},
  };
  for (const auto& c : cases) {
    auto v = json::Parse(c.in, c.limits);
    ASSERT_FALSE(v.has_value()) << c.in;
    EXPECT_EQ(v.error().Message(), c.want) << c.in;
    EXPECT_TRUE(v.error().Is(corvd::base::ErrorKind::InvalidArgument));
  }
  // The depth limit is inclusive: three levels pass with a maximum of 3.
  EXPECT_TRUE(json::Parse("[[[1]]]", {.maxBytes = 100, .maxDepth = 3}).has_value());
}

TEST(JsonParse, UnpairedSurrogateEscapesBecomeReplacementCharacter) {
  const std::string fffd = "\xef\xbf\xbd", grin = "\xf0\x9f\x98\x80";
  const struct {
    const char* text;
    std::string want;
  } cases[] = {
      {R"("\ud83d")", fffd},
      {R"("\ude00")", fffd},
      {R"("\ud83d\ude00")", grin},
      {R"("\uD83D\uDE00")", grin},
      {R"("\ud83dx")", fffd + "x"},
      {R"("\ud83d\ud83d\ude00")", fffd + grin},
      {R"("\ude00\ud83d")", fffd + fffd},
      {R"("\ud83d\n")", fffd + "\n"},
      {R"("\\ud83d")", "\\ud83d"},  // an escaped backslash, then plain letters
      {R"("\u00e9\ud83d")", "\xc3\xa9" + fffd},
  };
  for (const auto& c : cases) {
    auto v = json::Parse(c.text);
    ASSERT_TRUE(v.has_value()) << c.text << ": " << v.error().Message();
    EXPECT_EQ(v->get_string(), c.want) << c.text;
  }
  // Object keys are repaired as well as values, also inside nested arrays.
  auto keyed = json::Parse(R"({"\udc00k":["\ud800"]})");
  ASSERT_TRUE(keyed.has_value()) << keyed.error().Message();
  EXPECT_EQ(keyed->get_object().begin()->key(), fffd + "k");
  EXPECT_EQ(keyed->get_object().begin()->value().get_array()[0].get_string(), fffd);
  // A text whose surrogates are all paired needs no repair, and the result tests false.
  EXPECT_FALSE(json::ReplaceLoneSurrogates(R"({"a":"\ud83d\ude00"})"));
  EXPECT_FALSE(json::Parse(R"("\ud83")"));  // a short escape stays an error

  // The text after the first value would make Parse fail with "extra data"; ParseFirst ignores it
  // but still repairs the value, and still fails when the value itself is cut off.
  auto first = json::ParseFirst(R"({"a":"\ud83d"} trailing)");
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  EXPECT_EQ(first->at("a").get_string(), fffd);
  EXPECT_FALSE(json::ParseFirst(R"({"a":)"));
}

TEST(JsonParse, InvalidUtf8BecomesReplacementCharacter) {
  // Only the broken byte is replaced: \xc3 announces a two-byte character, but "(" cannot continue
  // it, so "(" is kept as ordinary text.
  auto v = json::Parse("{\"k\xff\":\"a\xc3(b\",\"ok\":\"\xc3\xa9\"}");
  ASSERT_TRUE(v.has_value()) << v.error().Message();
  const auto& o = v->get_object();
  ASSERT_EQ(o.size(), 2u);
  EXPECT_EQ(o.begin()->key(), "k\xef\xbf\xbd");
  EXPECT_EQ(o.begin()->value().get_string(), "a\xef\xbf\xbd(b");
  EXPECT_EQ(o.at("ok").get_string(), "\xc3\xa9");
}
