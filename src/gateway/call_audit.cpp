/*
 * Builds the audit row of a tool call, and gives arguments one fixed text whatever order their
 * members came in.
 */
#include "gateway/call_audit.hpp"

#include <algorithm>
#include <boost/json.hpp>

#include "base/json.hpp"

namespace corvd::gateway {

namespace json = boost::json;

namespace {

// Works through every depth: objects are rebuilt with sorted names, while arrays keep their order
// because position carries meaning. So {"b":1,"a":[{"d":2,"c":3}]} becomes
// {"a":[{"c":3,"d":2}],"b":1}.
json::value Sorted(const json::value& v) {
  if (v.is_array()) {
    json::array out;
    out.reserve(v.get_array().size());
    for (const auto& e : v.get_array()) out.push_back(Sorted(e));
    return out;
  }
  if (!v.is_object()) return v;
  std::vector<const json::key_value_pair*> members;
  for (const auto& kv : v.get_object()) members.push_back(&kv);
  std::sort(members.begin(), members.end(), [](auto* a, auto* b) { return a->key() < b->key(); });
  json::object out;
  out.reserve(members.size());
  for (const auto* kv : members) out[kv->key()] = Sorted(kv->value());
  return out;
}

}  // namespace

std::string ArgumentsText(const json::value& args) {
  return base::json::Marshal(Sorted(args));
}

audit::AuditEntry CallEntry(const ToolCall& call, std::string_view decision, std::string_view accessMode) {
  audit::AuditEntry e;
  e.Type = "audit";
  e.ServerID = call.serverId;
  e.ToolName = std::string(call.Tool());
  // Copied as the call holds it; no sorting happens here.
  e.Arguments = call.argsText;
  e.Decision = std::string(decision);
  e.AccessMode = std::string(accessMode);
  e.SessionID = call.SessionId();
  e.OrgSubdomain = call.org;
  e.ExecSessionID = call.ExecSessionId();
  return e;
}

}  // namespace corvd::gateway
