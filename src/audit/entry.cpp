/*
 * Turns an audit entry into JSON and into the parameters of a table row, and reads it back from
 * JSON. ToJson builds an object, while Marshal gets the same members as text through AppendMembers
 * and adds the closing brace; FromJson reverses either form. The member names and their order are
 * written out separately in each path, so a new field must be added to all of them. The entry's
 * time, At, passes through none of these conversions, so a caller that needs it must carry it
 * separately. The functions share no state.
 */
#include "audit/entry.hpp"

#include "base/json.hpp"

namespace corvd::audit {
namespace {

void PutIfNotEmpty(boost::json::object& o, std::string_view key, const std::string& v) {
  if (!v.empty()) o[key] = v;
}

// A string member; absent or null reads as empty, any other type is an error.
base::Status ReadString(const boost::json::object& o, std::string_view key, std::string& out) {
  // On an absent or null member, out is left untouched rather than cleared; it reads as empty
  // because FromJson passes fields of a fresh entry.
  auto* v = o.if_contains(key);
  if (!v || v->is_null()) return {};
  if (!v->is_string()) return base::Failf("audit: member {} is not a string", key);
  out = std::string(v->get_string());
  return {};
}

}  // namespace

boost::json::object ToJson(const AuditEntry& e) {
  boost::json::object o;
  PutIfNotEmpty(o, "type", e.Type);
  // Members assigned directly appear even when empty, as "" in the JSON, so a reader can tell them
  // from the optional ones, whose key is missing altogether.
  o["id"] = e.ID;
  o["server_id"] = e.ServerID;
  o["tool_name"] = e.ToolName;
  o["arguments"] = e.Arguments;
  o["decision"] = e.Decision;
  o["deny_reason"] = e.DenyReason;
  PutIfNotEmpty(o, "scanner_action", e.ScannerAction);
  if (!e.SensitivePatterns.empty()) {
    boost::json::array patterns;
    for (const auto& p : e.SensitivePatterns) patterns.emplace_back(p);
    o["sensitive_patterns"] = std::move(patterns);
  }
  o["access_mode"] = e.AccessMode;
  o["session_id"] = e.SessionID;
  o["agent_pwd"] = e.AgentPWD;
  o["org_subdomain"] = e.OrgSubdomain;
  PutIfNotEmpty(o, "direction", e.Direction);
  PutIfNotEmpty(o, "prev_hash", e.PrevHash);
  PutIfNotEmpty(o, "zaza_token", e.ZAZAToken);
  PutIfNotEmpty(o, "exec_session_id", e.ExecSessionID);
  PutIfNotEmpty(o, "llm_tool_use_id", e.LLMToolUseID);
  if (e.CorrelationMismatch) o["correlation_mismatch"] = true;
  return o;
}

void AppendMembers(std::string& out, const AuditEntry& e) {
  // The text of ToJson(e), written straight into out: entries are journaled on the call's
  // path, where building a JSON object first costs more than the rest of the audit stage.
  char sep = '{';
  // The separator doubles as the opening brace: the first member put gets '{', later ones ','.
  // With an empty Type the text starts {"id":, otherwise {"type":"audit","id": for the type
  // "audit".
  auto put = [&](std::string_view key, std::string_view v) {
    out.push_back(sep);
    sep = ',';
    base::json::AppendQuoted(out, key);
    out.push_back(':');
    base::json::AppendQuoted(out, v);
  };
  auto putIfNotEmpty = [&](std::string_view key, std::string_view v) {
    if (!v.empty()) put(key, v);
  };
  putIfNotEmpty("type", e.Type);
  put("id", e.ID);
  put("server_id", e.ServerID);
  put("tool_name", e.ToolName);
  put("arguments", e.Arguments);
  put("decision", e.Decision);
  put("deny_reason", e.DenyReason);
  putIfNotEmpty("scanner_action", e.ScannerAction);
  if (!e.SensitivePatterns.empty()) {
    // The comma can be fixed here because id and others were put unconditionally before it. The
    // list uses the same separator trick: patterns a and b give ["a","b"]. An empty list must not
    // get here, as its '[' would never be written.
    out.append(",\"sensitive_patterns\":");
    char psep = '[';
    for (const auto& p : e.SensitivePatterns) {
      out.push_back(psep);
      psep = ',';
      base::json::AppendQuoted(out, p);
    }
    out.push_back(']');
  }
  put("access_mode", e.AccessMode);
  put("session_id", e.SessionID);
  put("agent_pwd", e.AgentPWD);
  put("org_subdomain", e.OrgSubdomain);
  putIfNotEmpty("direction", e.Direction);
  putIfNotEmpty("prev_hash", e.PrevHash);
  putIfNotEmpty("zaza_token", e.ZAZAToken);
  putIfNotEmpty("exec_session_id", e.ExecSessionID);
  putIfNotEmpty("llm_tool_use_id", e.LLMToolUseID);
  if (e.CorrelationMismatch) out.append(",\"correlation_mismatch\":true");
}

std::string Marshal(const AuditEntry& e) {
  std::string out;
  // Only a size estimate that saves reallocations; escaping or long fields may exceed it and the
  // string then grows.
  out.reserve(256 + e.Arguments.size());
  AppendMembers(out, e);
  // AppendMembers leaves the object open, so a caller can append further members before closing
  // it.
  out.push_back('}');
  return out;
}

base::Result<AuditEntry> FromJson(const boost::json::value& v) {
  if (!v.is_object()) return base::Fail("audit: entry is not a JSON object");
  const auto& o = v.get_object();
  AuditEntry e;
  // Each key is paired with the address of its field in e, so one loop reads every string member.
  std::pair<std::string_view, std::string*> fields[] = {
      {"type", &e.Type},
      {"id", &e.ID},
      {"server_id", &e.ServerID},
      {"tool_name", &e.ToolName},
      {"arguments", &e.Arguments},
      {"decision", &e.Decision},
      {"deny_reason", &e.DenyReason},
      {"scanner_action", &e.ScannerAction},
      {"access_mode", &e.AccessMode},
      {"session_id", &e.SessionID},
      {"agent_pwd", &e.AgentPWD},
      {"org_subdomain", &e.OrgSubdomain},
      {"direction", &e.Direction},
      {"prev_hash", &e.PrevHash},
      {"zaza_token", &e.ZAZAToken},
      {"exec_session_id", &e.ExecSessionID},
      {"llm_tool_use_id", &e.LLMToolUseID},
  };
  // The first member of a wrong type fails the whole entry; what was filled so far is discarded
  // with e.
  for (auto& [key, out] : fields)
    if (auto st = ReadString(o, key, *out); !st) return std::unexpected(st.error());
  if (auto* p = o.if_contains("sensitive_patterns"); p && !p->is_null()) {
    if (!p->is_array()) return base::Fail("audit: member sensitive_patterns is not a list");
    for (const auto& item : p->get_array()) {
      if (!item.is_string()) return base::Fail("audit: member sensitive_patterns holds a non-string");
      e.SensitivePatterns.emplace_back(item.get_string());
    }
  }
  if (auto* m = o.if_contains("correlation_mismatch"); m && !m->is_null()) {
    if (!m->is_bool()) return base::Fail("audit: member correlation_mismatch is not a boolean");
    e.CorrelationMismatch = m->get_bool();
  }
  return e;
}

db::InsertAuditEntryParams ToInsertParams(const AuditEntry& e, std::string prevHash) {
  db::InsertAuditEntryParams p;
  p.id = e.ID;
  p.server_id = e.ServerID;
  p.tool_name = e.ToolName;
  // Optional texts go through FromNonEmpty; ID, server, tool, decision, access mode and direction
  // are passed as plain strings even when empty.
  p.arguments = db::NullString::FromNonEmpty(e.Arguments);
  p.decision = e.Decision;
  p.deny_reason = db::NullString::FromNonEmpty(e.DenyReason);
  p.access_mode = e.AccessMode;
  p.session_id = db::NullString::FromNonEmpty(e.SessionID);
  p.agent_pwd = db::NullString::FromNonEmpty(e.AgentPWD);
  p.org_subdomain = db::NullString::FromNonEmpty(e.OrgSubdomain);
  p.scanner_action = db::NullString::FromNonEmpty(e.ScannerAction);
  if (!e.SensitivePatterns.empty()) {
    boost::json::array patterns;
    for (const auto& s : e.SensitivePatterns) patterns.emplace_back(s);
    // The list is stored as JSON array text in one value, such as ["a","b"]; without patterns the
    // parameter keeps its default.
    p.sensitive_patterns = db::NullString::Of(base::json::Marshal(patterns));
  }
  p.direction = e.Direction;
  p.prev_hash = std::move(prevHash);
  p.zaza_token = db::NullString::FromNonEmpty(e.ZAZAToken);
  p.exec_session_id = db::NullString::FromNonEmpty(e.ExecSessionID);
  p.llm_tool_use_id = db::NullString::FromNonEmpty(e.LLMToolUseID);
  p.correlation_mismatch = e.CorrelationMismatch ? 1 : 0;
  return p;
}

}  // namespace corvd::audit
