#pragma once
// MCP message bodies: protocol versions, implementation info, tool definitions, tool calls and
// their results. Tools, calls and results hold their whole JSON object, so members this code
// does not model (_meta, title, annotations, outputSchema, structuredContent, members of later
// protocol revisions) pass through a proxy unchanged.
#include <boost/json.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace corvd::mcp {

inline constexpr std::string_view kLatestProtocolVersion = "2025-11-25";
// The versions this library speaks, newest first.
std::span<const std::string_view> SupportedProtocolVersions();
bool IsSupportedProtocolVersion(std::string_view v);

// Method names.
inline constexpr std::string_view kMethodInitialize = "initialize";
inline constexpr std::string_view kMethodInitialized = "notifications/initialized";
inline constexpr std::string_view kMethodPing = "ping";
inline constexpr std::string_view kMethodToolsList = "tools/list";
inline constexpr std::string_view kMethodToolsCall = "tools/call";
inline constexpr std::string_view kMethodCancelled = "notifications/cancelled";
inline constexpr std::string_view kMethodProgress = "notifications/progress";
inline constexpr std::string_view kMethodToolsListChanged = "notifications/tools/list_changed";

// "clientInfo" / "serverInfo".
struct Implementation {
  std::string name;
  std::string version;
  boost::json::object ToJson() const;
};

// The text of a string member, empty when absent or not a string.
std::string_view StringMember(const boost::json::object& o, std::string_view key);

class Tool {
 public:
  Tool() = default;
  explicit Tool(boost::json::object o) : json_(std::move(o)) {}
  // A tool from a peer's list: an object with a string "name".
  static base::Result<Tool> FromJson(const boost::json::value& v);

  std::string_view Name() const { return StringMember(json_, "name"); }
  std::string_view Description() const { return StringMember(json_, "description"); }
  // nullptr when absent or not an object.
  const boost::json::object* InputSchema() const;
  const boost::json::object* Annotations() const;

  void SetDescription(std::string_view d) { json_["description"] = d; }

  const boost::json::object& Json() const { return json_; }
  boost::json::object& MutableJson() { return json_; }

 private:
  boost::json::object json_;
};

// One declared parameter of a tool built here.
struct ToolParam {
  std::string name;
  std::string type;  // "string", "number", "integer", "boolean", "object", "array"
  std::string description;
  bool required = false;
};

// A tool with an object input schema holding the given parameters (in order; the required ones
// listed in "required" in the same order) and the default hints every tool built here carries:
// read-only false, destructive true, idempotent false, open-world true.
Tool NewTool(std::string_view name, std::string_view description, std::span<const ToolParam> params = {});

// The "params" of a tools/call request.
class CallToolRequest {
 public:
  CallToolRequest() = default;
  explicit CallToolRequest(boost::json::object o) : json_(std::move(o)) {}
  static CallToolRequest Make(std::string_view name, boost::json::object arguments = {});
  // Params from the wire: an object with a string "name"; -32602 material otherwise.
  static base::Result<CallToolRequest> FromParams(const boost::json::value* params);

  std::string_view Name() const { return StringMember(json_, "name"); }
  // The "arguments" value; nullptr when absent.
  const boost::json::value* Arguments() const { return json_.if_contains("arguments"); }
  // The arguments object; an empty object when absent or not an object.
  const boost::json::object& ArgumentsObject() const;
  // The text of one argument; empty when missing or not a string.
  std::string_view StringArg(std::string_view key) const;
  const boost::json::object* Meta() const;

  void SetArguments(boost::json::value args) { json_["arguments"] = std::move(args); }

  const boost::json::object& Json() const { return json_; }
  boost::json::object& MutableJson() { return json_; }

 private:
  boost::json::object json_;
};

class CallToolResult {
 public:
  CallToolResult() { json_["content"] = boost::json::array(); }
  explicit CallToolResult(boost::json::object o) : json_(std::move(o)) {}
  static base::Result<CallToolResult> FromJson(const boost::json::value& v);

  // One text content item.
  static CallToolResult Text(std::string_view text);
  // One text content item and "isError": true.
  static CallToolResult Error(std::string_view text);

  bool IsError() const;
  // The "content" array; an empty one when absent.
  const boost::json::array& Content() const;
  boost::json::array& MutableContent();
  // The texts of the text content items, in order.
  std::vector<std::string> Texts() const;

  const boost::json::object& Json() const { return json_; }
  boost::json::object& MutableJson() { return json_; }

 private:
  boost::json::object json_;
};

struct ListToolsResult {
  std::vector<Tool> tools;
  std::string nextCursor;    // empty on the last page
  boost::json::object json;  // the whole result as received
};

class InitializeResult {
 public:
  InitializeResult() = default;
  explicit InitializeResult(boost::json::object o) : json_(std::move(o)) {}
  std::string_view ProtocolVersion() const { return StringMember(json_, "protocolVersion"); }
  std::string_view Instructions() const { return StringMember(json_, "instructions"); }
  Implementation ServerInfo() const;
  const boost::json::object* Capabilities() const;
  const boost::json::object& Json() const { return json_; }

 private:
  boost::json::object json_;
};

}  // namespace corvd::mcp
