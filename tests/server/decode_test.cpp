// The lenient decoder of request bodies.
#include "server/decode.hpp"

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "server/answer.hpp"

using namespace corvd;

namespace {

// Request bodies are decoded into a described struct and judged by what comes out: an accepted
// body is decoded, written back to JSON by the reply writer and compared as text, a refused one
// only has to fail. Inner and Body are the decode targets, with members for strings, numbers,
// lists, maps, an optional, a nested struct and free JSON. Two smaller tests pin the deepest
// nesting that is still read and the rule by which a member name finds its field.
struct Inner {
  std::string name;
  int64_t n = 0;
};
BOOST_DESCRIBE_STRUCT(Inner, (), (name, n))

struct Body {
  std::string kind;
  bool on = false;
  int count = 0;
  double ratio = 0;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  // Left out of the written text while it has no value, which is why kEmpty has no maybe, whereas
  // an unset any is written as null.
  std::optional<std::string> maybe;
  Inner inner;
  boost::json::value any;
};
// The expected texts list the members in this same order, so a member added or moved here changes
// kEmpty and the prefixes in the table too.
BOOST_DESCRIBE_STRUCT(Body, (), (kind, on, count, ratio, args, env, maybe, inner, any))

constexpr const char* kEmpty =
    R"({"kind":"","on":false,"count":0,"ratio":0,"args":[],"env":{},"inner":{"name":"","n":0},"any":null})";

// Nested(2) is "[[]]". Used as the value of "any" it sits inside the body's own object, which adds
// one level: Nested(kMaxBodyDepth) goes one past the limit and Nested(kMaxBodyDepth - 1) just
// reaches it.
std::string Nested(int depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

TEST(DecodeBody, Table) {
  struct Case {
    std::string body;
    bool ok;
    std::string want;  // the decoded struct as the reply writer writes it; "" for the empty struct
  } cases[] = {
      {R"({"kind":"a"})", true, R"({"kind":"a",)"},
      // A lone surrogate escape, as a string cut inside an emoji: read as U+FFFD.
      {R"({"kind":"x\ud83d"})", true, "{\"kind\":\"x\xEF\xBF\xBD\","},
      {R"({"kind":"\ud83d\ude00"})", true, "{\"kind\":\"\xF0\x9F\x98\x80\","},
      // Names match without regard to case; the last matching member wins whatever its case.
      {R"({"KIND":"a"})", true, R"({"kind":"a",)"},
      {R"({"kind":"a","KIND":"b"})", true, R"({"kind":"b",)"},
      {R"({"KIND":"b","kind":"a"})", true, R"({"kind":"a",)"},
      {R"({"kind":"a","KIND":"b","kind":"c"})", true, R"({"kind":"c",)"},
      {"{\"\xE2\x84\xAAind\":\"kelvin\"}", true, R"({"kind":"kelvin",)"},
      {R"({"kinds":"a"})", true, ""},
      // Only the first value counts; what follows is not read.
      {R"({"kind":"a"} trailing {)", true, R"({"kind":"a",)"},
      {R"(  {"kind":"a"}{"kind":"b"})", true, R"({"kind":"a",)"},
      {"{}", true, ""},
      {"null", true, ""},
      {R"({"unknown":[1,{"x":2}],"kind":"a"})", true, R"({"kind":"a",)"},
      {R"({"on":true,"count":-3,"ratio":2})", true, R"({"kind":"","on":true,"count":-3,"ratio":2,)"},
      {R"({"args":["x","y"],"env":{"B":"2","A":"1"}})", true,
       R"({"kind":"","on":false,"count":0,"ratio":0,"args":["x","y"],"env":{"A":"1","B":"2"},)"},
      {R"({"args":null,"kind":null})", true, ""},
      {R"({"maybe":"x"})", true, R"({"kind":"","on":false,"count":0,"ratio":0,"args":[],"env":{},"maybe":"x",)"},
      {R"({"maybe":null})", true, ""},
      {R"({"Inner":{"NAME":"z","n":3},"any":{"x":[1]}})", true,
       R"({"kind":"","on":false,"count":0,"ratio":0,"args":[],"env":{},"inner":{"name":"z","n":3},"any":{"x":[1]}})"},
      {"{\"kind\":\"a\xFF\"}", true, "{\"kind\":\"a\xEF\xBF\xBD\","},
      // Failures: nothing to read, bad JSON, wrong member types, too deep.
      {"", false, ""},
      {"   ", false, ""},
      {R"({"kind":)", false, ""},
      {R"({kind:"a"})", false, ""},
      {R"([])", false, ""},
      {R"("kind")", false, ""},
      {R"({"kind":1})", false, ""},
      {R"({"on":"true"})", false, ""},
      {R"({"count":1.5})", false, ""},
      {R"({"count":1e2})", false, ""},
      {R"({"count":99999999999})", false, ""},
      {R"({"args":[1]})", false, ""},
      {R"({"args":"x"})", false, ""},
      {R"({"env":{"A":1}})", false, ""},
      {R"({"inner":[]})", false, ""},
      {R"({"any":)" + Nested(server::kMaxBodyDepth) + "}", false, ""},
  };
  for (const auto& c : cases) {
    // A new Body for each row, so that members the body doesn't name show their defaults and not
    // the values of the row before.
    Body b;
    auto st = server::DecodeBody(c.body, b);
    ASSERT_EQ(st.has_value(), c.ok) << c.body;
    // What a refused body leaves behind in b is not pinned.
    if (!c.ok) continue;
    std::string got = base::json::Marshal(server::ToJSON(b));
    if (c.want.empty()) {
      EXPECT_EQ(got, kEmpty) << c.body;
    } else {
      // A want is only a prefix, so a row spells out the members up to the one it is about. The
      // comma at its end matters: it shows that the value stops there.
      EXPECT_TRUE(got.starts_with(c.want)) << c.body << " -> " << got;
    }
  }
}

TEST(DecodeBody, DepthWithinTheLimitIsRead) {
  Body b;
  ASSERT_TRUE(server::DecodeBody(R"({"any":)" + Nested(server::kMaxBodyDepth - 1) + "}", b));
  // Shows that the deep value was really stored, not merely skipped without an error.
  EXPECT_TRUE(b.any.is_array());
}

// Folding goes beyond ASCII: the three bytes of the Kelvin sign match the single byte "k", and
// long s matches "s". An accented letter is not folded to its base letter, and a name that is only
// a prefix of the other doesn't match, whichever side is longer.
TEST(FieldNameMatches, Table) {
  struct Case {
    const char* member;
    const char* field;
    bool match;
  } cases[] = {
      {"kind", "kind", true},
      {"KiNd", "kind", true},
      {"kind", "kinds", false},
      {"kinds", "kind", false},
      {"server_id", "SERVER_ID", true},
      {"\xC5\xBF"
       "erver",
       "server", true},  // long s
      {"\xE2\x84\xAA"
       "ind",
       "kind", true},  // Kelvin sign
      {"k\xC3\xAFnd", "kind", false},
      {"", "", true},
  };
  for (const auto& c : cases) EXPECT_EQ(server::FieldNameMatches(c.member, c.field), c.match) << c.member;
}

}  // namespace
