/*
 * Turns a YAML document into a ClientDescriptor, field by field. Small readers for text, booleans,
 * integers, lists and mappings treat an absent or null node as the default and throw on a value of
 * the wrong kind. The throw crosses the nested decoders and is turned into an error result in
 * DecodeDescriptor, so a caller gets either a whole descriptor or an error, never a half-filled
 * one.
 */
#include "discovery/descriptor.hpp"

#include <yaml-cpp/yaml.h>

#include <charconv>
#include <exception>

namespace corvd::discovery {
namespace {

// A decoding failure that names the line and what did not fit.
struct DecodeError {
  std::string message;
};

// Used for error text alone: any scalar is called "!!str", even a plain 12.
std::string KindName(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Sequence:
      return "!!seq";
    case YAML::NodeType::Map:
      return "!!map";
    case YAML::NodeType::Null:
      return "!!null";
    default:
      return "!!str";
  }
}

[[noreturn]] void Mismatch(const YAML::Node& n, std::string_view want) {
  throw DecodeError{fmt::format("yaml: line {}: cannot decode {} `{}` into {}", n.Mark().line + 1, KindName(n),
                                n.IsScalar() ? n.Scalar() : std::string(), want)};
}

// A quoted scalar is text, never a number or a boolean.
bool Quoted(const YAML::Node& n) {
  // yaml-cpp gives a quoted scalar without a tag of its own the tag "!", and a plain one "?".
  return n.Tag() == "!";
}

std::string Text(const YAML::Node& n) {
  // The test for an absent node comes first, since yaml-cpp throws when such a node is asked for
  // its type.
  if (!n || n.IsNull()) return "";
  if (!n.IsScalar()) Mismatch(n, "text");
  // The scalar is taken as written, so `id: 12` gives the text "12".
  return n.Scalar();
}

bool Bool(const YAML::Node& n) {
  if (!n || n.IsNull()) return false;
  if (!n.IsScalar() || Quoted(n)) Mismatch(n, "a boolean");
  // Matched by exact spelling: "y", "1" or "tRUE" is a mismatch, not false.
  static constexpr std::string_view kTrue[] = {"true", "True", "TRUE", "yes", "Yes", "YES", "on", "On", "ON"};
  static constexpr std::string_view kFalse[] = {"false", "False", "FALSE", "no", "No", "NO", "off", "Off", "OFF"};
  const std::string& s = n.Scalar();
  for (auto t : kTrue)
    if (s == t) return true;
  for (auto f : kFalse)
    if (s == f) return false;
  Mismatch(n, "a boolean");
}

int Int(const YAML::Node& n) {
  if (!n || n.IsNull()) return 0;
  if (!n.IsScalar() || Quoted(n)) Mismatch(n, "an integer");
  std::string_view s = n.Scalar();
  bool negative = false;
  // from_chars reads neither a plus sign nor a base prefix, so both are taken off first: "-0x10"
  // becomes "10" in base 16, then -16.
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  // A leading zero alone does not mean octal: "012" is 12, while "0o12" is 10. A bare "0x" stays
  // in base 10 and fails below, at the 'x'.
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X'))
    base = 16, s.remove_prefix(2);
  else if (s.size() > 2 && s[0] == '0' && (s[1] == 'o' || s[1] == 'O'))
    base = 8, s.remove_prefix(2);
  long long v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  // The end check refuses trailing text such as "10ms"; ec reports no digits or a number too large
  // for long long.
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) Mismatch(n, "an integer");
  if (negative) v = -v;
  // Checked before narrowing, so 3000000000 is an error and does not wrap.
  if (v < INT32_MIN || v > INT32_MAX) Mismatch(n, "an integer");
  return static_cast<int>(v);
}

// Calls fn for each element; an absent or null list has none.
template <typename Fn>
void EachElement(const YAML::Node& n, Fn fn) {
  if (!n || n.IsNull()) return;
  // A lone value is not a list of one: `urlFields: url` fails the file.
  if (!n.IsSequence()) Mismatch(n, "a list");
  for (const auto& e : n) fn(e);
}

// Checks that a nested value is a mapping (or absent/null, which reads as empty).
bool IsMapping(const YAML::Node& n) {
  if (!n || n.IsNull()) return false;
  if (!n.IsMap()) Mismatch(n, "a mapping");
  return true;
}

ConfigPath DecodePath(const YAML::Node& n) {
  ConfigPath p;
  // A null list element gives a default ConfigPath, which the caller still adds to the list.
  if (!IsMapping(n)) return p;
  p.platform = Text(n["platform"]);
  p.path = Text(n["path"]);
  p.priority = Int(n["priority"]);
  return p;
}

TransportRule DecodeRule(const YAML::Node& n) {
  TransportRule r;
  if (!IsMapping(n)) return r;
  if (const YAML::Node c = n["condition"]; IsMapping(c)) {
    r.condition.type = Text(c["type"]);
    r.condition.field = Text(c["field"]);
    r.condition.value = Text(c["value"]);
    r.condition.pattern = Text(c["pattern"]);
  }
  r.transport = Text(n["transport"]);
  return r;
}

// The const reference matters: on a non-const node, operator[] may add the key it looks for, while
// here an absent key gives a node that tests false.
ClientDescriptor DecodeRoot(const YAML::Node& root) {
  ClientDescriptor d;
  // An empty document is no error: it gives a descriptor with an empty id, which the registry's
  // loader then skips.
  if (!IsMapping(root)) return d;
  d.id = Text(root["id"]);
  d.name = Text(root["name"]);
  EachElement(root["paths"], [&](const YAML::Node& e) { d.paths.push_back(DecodePath(e)); });
  d.multiConfig = Bool(root["multiConfig"]);
  d.serversKey = Text(root["serversKey"]);
  EachElement(root["serversKeyPath"], [&](const YAML::Node& e) { d.serversKeyPath.push_back(Text(e)); });
  if (const YAML::Node m = root["serverEntry"]; IsMapping(m)) {
    d.serverEntry.command = Text(m["command"]);
    d.serverEntry.args = Text(m["args"]);
    d.serverEntry.env = Text(m["env"]);
    d.serverEntry.url = Text(m["url"]);
    d.serverEntry.transportHint = Text(m["transportHint"]);
  }
  EachElement(root["transport"], [&](const YAML::Node& e) { d.transport.push_back(DecodeRule(e)); });
  EachElement(root["urlFields"], [&](const YAML::Node& e) { d.urlFields.push_back(Text(e)); });
  d.canonicalPath = Bool(root["canonicalPath"]);
  d.domain = Text(root["domain"]);
  d.special = Text(root["special"]);
  d.displayOnly = Bool(root["displayOnly"]);
  d.projectLocalPath = Text(root["projectLocalPath"]);
  d.projectServersKey = Text(root["projectServersKey"]);
  EachElement(root["projectCommandFiles"], [&](const YAML::Node& e) { d.projectCommandFiles.push_back(Text(e)); });
  d.commentsAllowed = Bool(root["commentsAllowed"]);
  return d;
}

}  // namespace

// With url set to "httpUrl", field("url") gives "httpUrl", while field("cwd") gives "cwd" back.
// "type" is the one logical name whose member is called otherwise, transportHint.
std::string ServerEntryMap::field(std::string_view logical) const {
  const std::string* mapped = nullptr;
  if (logical == "command")
    mapped = &command;
  else if (logical == "args")
    mapped = &args;
  else if (logical == "env")
    mapped = &env;
  else if (logical == "url")
    mapped = &url;
  else if (logical == "type")
    mapped = &transportHint;
  if (mapped == nullptr || mapped->empty()) return std::string(logical);
  return *mapped;
}

base::Result<ClientDescriptor> DecodeDescriptor(std::string_view yaml) {
  try {
    YAML::Node root = YAML::Load(std::string(yaml));
    return DecodeRoot(root);
  } catch (const DecodeError& e) {
    // DecodeError does not derive from std::exception, so it needs this handler of its own; its
    // message already starts with "yaml: ".
    return base::Fail(e.message, base::ErrorKind::InvalidArgument);
  } catch (const std::exception& e) {  // yaml-cpp's syntax errors, allocation failures
    return base::Fail(std::string("yaml: ") + e.what(), base::ErrorKind::InvalidArgument);
  }
}

}  // namespace corvd::discovery
