/*
 * Shortens lists of tool definitions to save tokens and hands out one full definition on request.
 * ShouldLazyLoad decides whether a list is worth replacing; RewriteTools then builds the short
 * list and appends the schema tool, whose calls GetToolSchemaResult answers from the schema cache.
 * TruncateDescriptions is the milder path: it keeps the definitions and only shortens long
 * descriptions. Nothing is remembered between calls here, so a short list is of use only while the
 * cache holds the full definitions.
 */
#include "optimizer/tool_list_shaping.hpp"

#include <boost/json.hpp>

#include "base/json.hpp"
#include "base/strings.hpp"
#include "optimizer/schema_cache.hpp"

namespace corvd::optimizer {

namespace json = boost::json;

namespace {

constexpr std::size_t kSentenceBytes = 120;
constexpr std::size_t kLazyListBytes = 20000;
// Three bytes in UTF-8, which come on top of the limit in TruncateDescriptions: a limit of 100 can
// give up to 103 bytes.
constexpr std::string_view kEllipsis = "\xE2\x80\xA6";

std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view ws = " \t\n\r\v\f";
  auto b = s.find_first_not_of(ws);
  // Text of nothing but white space has no first character to keep; without this return, substr
  // would throw on npos.
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

json::object EmptyObjectSchema() {
  return json::object{{"type", "object"}, {"properties", json::object()}};
}

}  // namespace

mcp::Tool GetToolSchemaTool() {
  json::object toolName{{"type", "string"}, {"description", "Name of the tool to retrieve the full schema for"}};
  json::object props;
  props["tool_name"] = std::move(toolName);
  json::object schema;
  schema["type"] = "object";
  schema["properties"] = std::move(props);
  schema["required"] = json::array{"tool_name"};
  json::object tool;
  tool["name"] = kToolGetSchema;
  tool["description"] =
      "Retrieve the full JSON schema for a named tool. Use this before calling a tool you haven't seen before.";
  tool["inputSchema"] = std::move(schema);
  return mcp::Tool(std::move(tool));
}

mcp::Tool ReadMoreTool() {
  json::object responseId{{"type", "string"}, {"description", "The response ID returned in the truncation notice"}};
  json::object page{{"type", "integer"}, {"description", "0-indexed page number"}};
  json::object props;
  props["response_id"] = std::move(responseId);
  props["page"] = std::move(page);
  json::object schema;
  schema["type"] = "object";
  schema["properties"] = std::move(props);
  schema["required"] = json::array{"response_id", "page"};
  json::object tool;
  tool["name"] = kToolReadMore;
  tool["description"] = "Retrieve a paginated page of a truncated tool response. page is 0-indexed.";
  tool["inputSchema"] = std::move(schema);
  return mcp::Tool(std::move(tool));
}

SyntheticToolArgs ReadSyntheticToolArgs(const json::object& args) {
  SyntheticToolArgs out;
  auto text = [&](std::string_view key) {
    const auto* v = args.if_contains(key);
    return v && v->is_string() ? std::string(v->get_string()) : std::string();
  };
  out.toolName = text("tool_name");
  out.responseId = text("response_id");
  // Without a numeric page, out.page keeps its struct's default. A fraction is cut toward zero, so
  // 2.0 and 2.9 both give page 2.
  if (const auto* p = args.if_contains("page")) {
    if (p->is_int64()) {
      out.page = p->get_int64();
    } else if (p->is_uint64()) {
      out.page = static_cast<int64_t>(p->get_uint64());
    } else if (p->is_double()) {
      out.page = static_cast<int64_t>(p->get_double());
    }
  }
  return out;
}

bool ShouldLazyLoad(const std::vector<mcp::Tool>& tools, const TokenOptimizerSettings& settings) {
  if (!settings.LazyLoadingEnabled) return false;
  // The count is tested first because the size test has to serialise the whole list. With a
  // threshold of 20, a list of 20 tools is replaced whatever its size, one of 19 only from 20,000
  // bytes of JSON up.
  if (static_cast<int64_t>(tools.size()) >= settings.LazyToolThreshold) return true;
  return ToolListJSON(tools).size() >= kLazyListBytes;
}

std::string firstSentence(std::string_view text) {
  std::string_view t = TrimSpace(text);
  // The full stop goes with the cut: "Reads a file. Returns text." gives "Reads a file". The blank
  // in the pattern keeps names like "config.json" whole.
  if (auto pos = t.find(". "); pos != std::string_view::npos && pos < kSentenceBytes)
    return std::string(t.substr(0, pos));
  return std::string(t.substr(0, kSentenceBytes));
}

std::vector<mcp::Tool> RewriteTools(const std::vector<mcp::Tool>& tools) {
  std::vector<mcp::Tool> out;
  out.reserve(tools.size() + 1);
  for (const auto& t : tools) {
    // Built from nothing rather than copied, so members other than these three do not reach the
    // short list.
    json::object o;
    o["name"] = t.Name();
    o["description"] = firstSentence(t.Description());
    o["inputSchema"] = EmptyObjectSchema();
    out.emplace_back(std::move(o));
  }
  out.push_back(GetToolSchemaTool());
  return out;
}

std::vector<mcp::Tool> TruncateDescriptions(std::vector<mcp::Tool> tools, int64_t limit) {
  if (limit <= 0) return tools;
  const auto l = static_cast<std::size_t>(limit);
  for (auto& t : tools) {
    std::string_view d = t.Description();
    if (d.size() <= l) continue;
    std::string_view head = d.substr(0, l);
    // A blank at position 0 does not count, since cutting there would leave only the ellipsis.
    // With a limit of 10, "Reads one file" has the head "Reads one " and becomes "Reads one…".
    auto blank = head.rfind(' ');
    std::string cut(blank != std::string_view::npos && blank > 0 ? head.substr(0, blank) : head);
    cut += kEllipsis;
    t.SetDescription(cut);
  }
  return tools;
}

base::Result<mcp::CallToolResult> GetToolSchemaResult(const SchemaCache* cache, std::string_view serverId,
                                                      std::string_view toolName,
                                                      const std::function<bool(std::string_view)>& visible) {
  if (!cache) return mcp::CallToolResult::Text("Schema cache not available.");
  auto cached = cache->GetCache(serverId);
  if (!cached)
    return mcp::CallToolResult::Text(
        fmt::format("Schema cache miss for server {}. The cache may have expired.", base::Quote(serverId)));
  auto parsed = base::json::Parse(cached->json, {.maxBytes = std::size_t(1) << 30, .maxDepth = 1000});
  if (!parsed) return base::WrapFail("parse cached tools", parsed.error());
  if (!parsed->is_array()) return base::Fail("parse cached tools: not a list of tool definitions");
  for (const auto& v : parsed->get_array()) {
    if (!v.is_object()) return base::Fail("parse cached tools: not a list of tool definitions");
    const auto* name = v.get_object().if_contains("name");
    if (!name || !name->is_string() || name->get_string() != toolName) continue;
    // Leaving the loop here gives the same text as an unknown name. The first entry of that name
    // decides; later ones are not looked at.
    if (visible && !visible(toolName)) break;
    return mcp::CallToolResult::Text(base::json::MarshalIndent(v, "", "  "));
  }
  return mcp::CallToolResult::Text(
      fmt::format("Tool {} not found in schema cache for server {}.", base::Quote(toolName), base::Quote(serverId)));
}

}  // namespace corvd::optimizer
