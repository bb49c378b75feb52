/*
 * Checks how JSON-RPC text becomes typed messages and how messages become text again. Accepted
 * input is decoded into a variant whose alternative gives the kind of message, and several tests
 * encode the result to compare exact text. Refused input yields an error response instead, with a
 * code, a message and whatever id could be recovered. The tests share no state.
 */
#include "mcp/jsonrpc.hpp"

#include <gtest/gtest.h>

namespace corvd::mcp {
namespace {

TEST(JsonRpc, IdsKeepTheirJsonType) {
  auto num = DecodeMessage(R"({"jsonrpc":"2.0","id":7,"method":"ping"})");
  auto str = DecodeMessage(R"({"jsonrpc":"2.0","id":"7","method":"ping"})");
  // Both results must hold a value before they are dereferenced below.
  ASSERT_TRUE(num && str);
  const RequestId& a = std::get<Request>(*num).id;
  const RequestId& b = std::get<Request>(*str).id;
  EXPECT_TRUE(a.IsNumber());
  EXPECT_TRUE(b.IsString());
  EXPECT_FALSE(a == b);
  // The keys must differ as well, so that requests 7 and "7" are not confused where ids are looked
  // up by key.
  EXPECT_NE(a.Key(), b.Key());
  // The reply carries each id back exactly as it came.
  EXPECT_EQ(EncodeMessage(Response{a, boost::json::object()}), R"({"jsonrpc":"2.0","id":7,"result":{}})");
  EXPECT_EQ(EncodeMessage(Response{b, boost::json::object()}), R"({"jsonrpc":"2.0","id":"7","result":{}})");
}

TEST(JsonRpc, DecodesEachKindOfMessage) {
  auto req = DecodeMessage(R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{"cursor":"x"}})");
  ASSERT_TRUE(req);
  EXPECT_EQ(std::get<Request>(*req).method, "tools/list");
  ASSERT_TRUE(std::get<Request>(*req).params);

  auto note = DecodeMessage(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  ASSERT_TRUE(note);
  EXPECT_TRUE(IsNotification(*note));
  // Absent params stay absent; they are not turned into an empty object.
  EXPECT_FALSE(std::get<Notification>(*note).params);

  auto res = DecodeMessage(R"({"jsonrpc":"2.0","id":"a","result":{"ok":true}})");
  ASSERT_TRUE(res);
  EXPECT_TRUE(std::holds_alternative<Response>(*res));

  auto err = DecodeMessage(R"({"jsonrpc":"2.0","id":null,"error":{"code":-32601,"message":"nope","data":[1]}})");
  ASSERT_TRUE(err);
  const auto& e = std::get<ErrorResponse>(*err);
  EXPECT_TRUE(e.id.IsNull());
  EXPECT_EQ(e.error.code, -32601);
  EXPECT_EQ(e.error.message, "nope");
  ASSERT_TRUE(e.error.data);
  EXPECT_EQ(EncodeMessage(e), R"({"jsonrpc":"2.0","id":null,"error":{"code":-32601,"message":"nope","data":[1]}})");
}

// One row of the table below. The id is compared as JSON text, so a number reads 2 while a string
// keeps its quotes, as in "q".
struct BadInput {
  const char* name;
  std::string text;
  int64_t code;
  const char* idJson;  // the id the error reply carries
};

TEST(JsonRpc, LoneSurrogateEscapesReadAsReplacementCharacter) {
  // JavaScript writes a string cut inside an emoji this way; it is valid JSON.
  auto r = DecodeMessage(R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"s":"ab\ud83d"}})");
  ASSERT_TRUE(r) << r.error().error.message;
  const auto& req = std::get<Request>(*r);
  EXPECT_EQ(req.id.ToString(), "9");
  EXPECT_EQ(req.params->at("s").get_string(), "ab\xef\xbf\xbd");
}

TEST(JsonRpc, BadInputGetsTheProperError) {
  // The 200 brackets are all closed, so only the depth is wrong with this text.
  std::string deep(200, '[');
  deep += std::string(200, ']');
  // A well-formed request whose string alone is 5 << 20 = 5242880 bytes. It is refused for its
  // size, and the error carries a null id although the text has id 1.
  std::string huge = R"({"jsonrpc":"2.0","id":1,"method":"x","params":{"s":")" + std::string(5 << 20, 'a') + R"("}})";
  // Text that does not parse expects kParseError; text that parses but is no valid message expects
  // kInvalidRequest. An id counts only as a top-level member: the row with a nested 5 and a later
  // -7 must report -7.
  const BadInput cases[] = {
      // The id of a line that cannot be parsed is still read where it can be.
      {"malformed", R"({"jsonrpc":"2.0","id":1,"method":)", kParseError, "1"},
      {"malformed, text id", R"({"jsonrpc":"2.0","id" : "a\"b","params":{"x":})", kParseError, R"("a\"b")"},
      {"malformed, id after", R"({"jsonrpc":"2.0","method":"x","params":{"id":5,"s":"\x"},"id":-7})", kParseError,
       "-7"},
      {"malformed, nested id only", R"({"jsonrpc":"2.0","params":{"id":5},"method":})", kParseError, "null"},
      {"malformed, id in a text", R"({"jsonrpc":"2.0","method":"{\"id\":3", x})", kParseError, "null"},
      {"not json", "hello", kParseError, "null"},
      {"batch", R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])", kInvalidRequest, "null"},
      {"no method", R"({"jsonrpc":"2.0","id":4})", kInvalidRequest, "4"},
      {"id of another type", R"({"jsonrpc":"2.0","id":{"a":1},"method":"ping"})", kInvalidRequest, "null"},
      {"boolean id", R"({"jsonrpc":"2.0","id":true,"method":"ping"})", kInvalidRequest, "null"},
      {"method not text", R"({"jsonrpc":"2.0","id":"q","method":5})", kInvalidRequest, "\"q\""},
      {"wrong version", R"({"jsonrpc":"1.0","id":2,"method":"ping"})", kInvalidRequest, "2"},
      {"params not structured", R"({"jsonrpc":"2.0","id":3,"method":"ping","params":"x"})", kInvalidRequest, "3"},
      {"a scalar", "42", kInvalidRequest, "null"},
      {"deeply nested", deep, kParseError, "null"},
      {"several MiB", huge, kInvalidRequest, "null"},
  };
  // An input that is wrongly accepted ends the test, as there is no error to inspect. Other
  // mismatches are reported under the row's name and the loop goes on.
  for (const auto& c : cases) {
    auto r = DecodeMessage(c.text);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().error.code, c.code) << c.name;
    EXPECT_EQ(r.error().id.ToString(), c.idJson) << c.name;
    EXPECT_FALSE(r.error().error.message.empty()) << c.name;
  }
}

}  // namespace
}  // namespace corvd::mcp
