/*
 * Checks how tool definitions, call requests and call results are read from JSON and written back.
 * The round trips parse a text, build the type from it, read it through the accessors, then
 * compare the written JSON with the input byte for byte. The rest covers refused input, the JSON
 * made by the building helpers and the accepted protocol versions.
 */
#include "mcp/types.hpp"

#include <gtest/gtest.h>

#include "base/json.hpp"

namespace corvd::mcp {
namespace {

namespace json = boost::json;

TEST(Types, ToolsRoundTripWithoutLosingMembers) {
  // Members this code does not model must come out as they went in, in the same order.
  const std::string text =
      R"({"name":"search","title":"Search","description":"Find things","inputSchema":{"type":"object","properties":{"q":{"type":"string"}}},)"
      R"("outputSchema":{"type":"object"},"annotations":{"readOnlyHint":true,"x-vendor":1},"_meta":{"k":"v"},"icons":[{"src":"a.png"}],"future":{"deep":[1,2]}})";
  auto v = base::json::Parse(text);
  ASSERT_TRUE(v);
  auto tool = Tool::FromJson(*v);
  ASSERT_TRUE(tool);
  EXPECT_EQ(tool->Name(), "search");
  EXPECT_EQ(tool->Description(), "Find things");
  ASSERT_NE(tool->Annotations(), nullptr);
  // Comparing whole strings works because the input has no spaces between its members and the
  // member order is kept; a dropped, added or moved member would show.
  EXPECT_EQ(base::json::Marshal(tool->Json()), text);
}

TEST(Types, CallRequestAndResultRoundTrip) {
  const std::string req =
      R"({"name":"echo","arguments":{"message":"hi","n":3},"_meta":{"progressToken":5},"extra":true})";
  auto rv = base::json::Parse(req);
  ASSERT_TRUE(rv);
  // The parameters go in by pointer, so a request without any can be passed as null, which is
  // refused further down.
  auto call = CallToolRequest::FromParams(&*rv);
  ASSERT_TRUE(call);
  EXPECT_EQ(call->Name(), "echo");
  EXPECT_EQ(call->StringArg("message"), "hi");
  // The argument n is the number 3; it is not turned into "3", and gives the same empty text as an
  // argument that is absent.
  EXPECT_EQ(call->StringArg("n"), "");  // not a string
  EXPECT_EQ(call->StringArg("missing"), "");
  ASSERT_NE(call->Meta(), nullptr);
  EXPECT_EQ(base::json::Marshal(call->Json()), req);

  const std::string res =
      R"({"content":[{"type":"text","text":"a"},{"type":"image","data":"AA==","mimeType":"image/png"},{"type":"text","text":"b"}],)"
      R"("structuredContent":{"sum":3},"isError":false,"_meta":{"m":1}})";
  auto resv = base::json::Parse(res);
  ASSERT_TRUE(resv);
  auto result = CallToolResult::FromJson(*resv);
  ASSERT_TRUE(result);
  EXPECT_FALSE(result->IsError());
  // The image between the two texts is skipped, and the texts keep their order.
  EXPECT_EQ(result->Texts(), (std::vector<std::string>{"a", "b"}));
  // An explicit "isError":false that came in is written out again, although a result built by the
  // Text helper leaves that member out.
  EXPECT_EQ(base::json::Marshal(result->Json()), res);
}

TEST(Types, BadDefinitionsAreRefused) {
  // Two ways to fail: a value that is not an object, and an object without a name.
  EXPECT_FALSE(Tool::FromJson(json::value(3)));
  EXPECT_FALSE(Tool::FromJson(json::object{{"description", "no name"}}));
  json::value noName = json::object{{"arguments", json::object()}};
  EXPECT_FALSE(CallToolRequest::FromParams(&noName));
  EXPECT_FALSE(CallToolRequest::FromParams(nullptr));
}

TEST(Types, NewToolCarriesParamsAndDefaultHints) {
  // The last field says whether the parameter is required. The optional one stands in the middle,
  // so the expected "required" list shows that it is left out while the other two keep their
  // order.
  const ToolParam params[] = {
      {"server_id", "string", "The MCP server ID", true},
      {"limit", "number", "How many", false},
      {"tool_name", "string", "The tool name", true},
  };
  Tool t = NewTool("get_tool_state", "Get the mode", params);
  EXPECT_EQ(
      base::json::Marshal(t.Json()),
      R"({"name":"get_tool_state","description":"Get the mode","inputSchema":{"type":"object","properties":)"
      R"({"server_id":{"type":"string","description":"The MCP server ID"},"limit":{"type":"number","description":"How many"},)"
      R"("tool_name":{"type":"string","description":"The tool name"}},"required":["server_id","tool_name"]},)"
      R"("annotations":{"readOnlyHint":false,"destructiveHint":true,"idempotentHint":false,"openWorldHint":true}})");
  // Without parameters the schema still has an empty "properties" object, but no "required" list
  // at all.
  Tool bare = NewTool("x", "y");
  EXPECT_EQ(base::json::Marshal(*bare.InputSchema()), R"({"type":"object","properties":{}})");
}

TEST(Types, ResultHelpers) {
  EXPECT_EQ(base::json::Marshal(CallToolResult::Text("ok").Json()), R"({"content":[{"type":"text","text":"ok"}]})");
  auto err = CallToolResult::Error("bad");
  EXPECT_TRUE(err.IsError());
  // Only a failure writes isError; the text itself sits in the content just as it does for a
  // success.
  EXPECT_EQ(base::json::Marshal(err.Json()), R"({"content":[{"type":"text","text":"bad"}],"isError":true})");
}

TEST(Types, ProtocolVersions) {
  for (auto v : {"2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05"})
    EXPECT_TRUE(IsSupportedProtocolVersion(v)) << v;
  // The date is well formed but not among the accepted versions, so being a date is not enough.
  EXPECT_FALSE(IsSupportedProtocolVersion("2024-10-07"));
  EXPECT_FALSE(IsSupportedProtocolVersion(""));
}

}  // namespace
}  // namespace corvd::mcp
