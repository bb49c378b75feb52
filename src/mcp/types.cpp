/*
 * Builds and reads the JSON bodies of MCP messages. The classes keep the whole object they were
 * given, and their accessors look members up in it on each call instead of copying them into
 * fields. The FromJson and FromParams functions check only what the rest relies on, so a wrongly
 * typed optional member reads as absent or empty rather than failing. Pointers, references and
 * views handed out point into the stored object, so they last only while that object lives and the
 * member is unchanged.
 */
#include "mcp/types.hpp"

#include <array>

namespace corvd::mcp {

namespace json = boost::json;

namespace {
// Newest first, as the header promises. The first entry equals kLatestProtocolVersion, which is a
// separate constant, so the two have to change together.
constexpr std::array<std::string_view, 4> kVersions = {"2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05"};

// The result points into o and is null both for a missing key and for a value of another type, so
// callers need a single check.
const json::object* ObjectMember(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v && v->is_object() ? &v->get_object() : nullptr;
}
}  // namespace

std::span<const std::string_view> SupportedProtocolVersions() {
  return kVersions;
}

bool IsSupportedProtocolVersion(std::string_view v) {
  for (auto s : kVersions) {
    if (s == v) return true;
  }
  return false;
}

json::object Implementation::ToJson() const {
  json::object o;
  o["name"] = name;
  o["version"] = version;
  return o;
}

// The view borrows the characters held by o. A missing member, a non-string and an empty string
// all give the same empty result; code that must tell them apart, such as Tool::FromJson, looks
// the member up itself.
std::string_view StringMember(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  if (!v || !v->is_string()) return {};
  const json::string& s = v->get_string();
  return {s.data(), s.size()};
}

// Copies the whole object once the name is known to be a string. An empty name passes, and the
// schema is not checked here.
base::Result<Tool> Tool::FromJson(const json::value& v) {
  if (!v.is_object()) return base::Fail("tool definition is not an object", base::ErrorKind::InvalidArgument);
  const json::value* name = v.get_object().if_contains("name");
  if (!name || !name->is_string()) return base::Fail("tool definition has no name", base::ErrorKind::InvalidArgument);
  return Tool(v.get_object());
}

const json::object* Tool::InputSchema() const {
  return ObjectMember(json_, "inputSchema");
}
const json::object* Tool::Annotations() const {
  return ObjectMember(json_, "annotations");
}

Tool NewTool(std::string_view name, std::string_view description, std::span<const ToolParam> params) {
  json::object props;
  json::array required;
  for (const ToolParam& p : params) {
    json::object prop;
    prop["type"] = p.type;
    if (!p.description.empty()) prop["description"] = p.description;
    props[p.name] = std::move(prop);
    if (p.required) required.emplace_back(p.name);
  }
  json::object schema;
  schema["type"] = "object";
  schema["properties"] = std::move(props);
  // Left out altogether when no parameter is required. One required string parameter "path"
  // without a description gives
  // {"type":"object","properties":{"path":{"type":"string"}},"required":["path"]}.
  if (!required.empty()) schema["required"] = std::move(required);

  json::object annotations;
  annotations["readOnlyHint"] = false;
  annotations["destructiveHint"] = true;
  annotations["idempotentHint"] = false;
  annotations["openWorldHint"] = true;

  json::object o;
  o["name"] = name;
  o["description"] = description;
  o["inputSchema"] = std::move(schema);
  o["annotations"] = std::move(annotations);
  return Tool(std::move(o));
}

CallToolRequest CallToolRequest::Make(std::string_view name, json::object arguments) {
  json::object o;
  o["name"] = name;
  o["arguments"] = std::move(arguments);
  return CallToolRequest(std::move(o));
}

// A null pointer stands for a request without params and fails like a non-object. The type of
// "arguments" is not checked, which is why ArgumentsObject has to cope with any value.
base::Result<CallToolRequest> CallToolRequest::FromParams(const json::value* params) {
  if (!params || !params->is_object()) {
    return base::Fail("tools/call params must be an object", base::ErrorKind::InvalidArgument);
  }
  const json::value* name = params->get_object().if_contains("name");
  if (!name || !name->is_string()) {
    return base::Fail("tools/call params need a string name", base::ErrorKind::InvalidArgument);
  }
  return CallToolRequest(params->get_object());
}

const json::object& CallToolRequest::ArgumentsObject() const {
  // Static, so the returned reference stays valid after the call when there is no arguments
  // object.
  static const json::object kEmpty;
  const json::value* a = Arguments();
  return a && a->is_object() ? a->get_object() : kEmpty;
}

std::string_view CallToolRequest::StringArg(std::string_view key) const {
  return StringMember(ArgumentsObject(), key);
}

const json::object* CallToolRequest::Meta() const {
  return ObjectMember(json_, "_meta");
}

base::Result<CallToolResult> CallToolResult::FromJson(const json::value& v) {
  if (!v.is_object()) return base::Fail("tool result is not an object", base::ErrorKind::InvalidArgument);
  return CallToolResult(v.get_object());
}

CallToolResult CallToolResult::Text(std::string_view text) {
  json::object item;
  item["type"] = "text";
  item["text"] = text;
  json::object o;
  o["content"] = json::array{std::move(item)};
  return CallToolResult(std::move(o));
}

CallToolResult CallToolResult::Error(std::string_view text) {
  CallToolResult r = Text(text);
  r.json_["isError"] = true;
  return r;
}

// Only a boolean true counts; a missing member or a value such as "true" or 1 reads as success.
bool CallToolResult::IsError() const {
  const json::value* v = json_.if_contains("isError");
  return v && v->is_bool() && v->get_bool();
}

const json::array& CallToolResult::Content() const {
  static const json::array kEmpty;
  const json::value* v = json_.if_contains("content");
  return v && v->is_array() ? v->get_array() : kEmpty;
}

json::array& CallToolResult::MutableContent() {
  // operator[] inserts a null when the key is missing, so the next line covers both an absent
  // member and one of the wrong type, whose old value is dropped. Unlike Content, this can change
  // the result.
  json::value& v = json_["content"];
  if (!v.is_array()) v = json::array();
  return v.get_array();
}

std::vector<std::string> CallToolResult::Texts() const {
  std::vector<std::string> out;
  for (const json::value& item : Content()) {
    if (!item.is_object()) continue;
    const json::object& o = item.get_object();
    if (StringMember(o, "type") != "text") continue;
    // A text item whose "text" is missing or not a string still adds an empty string.
    out.emplace_back(StringMember(o, "text"));
  }
  return out;
}

Implementation InitializeResult::ServerInfo() const {
  Implementation impl;
  if (const json::object* info = ObjectMember(json_, "serverInfo")) {
    impl.name = StringMember(*info, "name");
    impl.version = StringMember(*info, "version");
  }
  return impl;
}

const json::object* InitializeResult::Capabilities() const {
  return ObjectMember(json_, "capabilities");
}

}  // namespace corvd::mcp
