// run_doctor: the daemon's diagnostics, read from its fixed address whatever port this daemon
// listens on, and re-encoded with the members a check is known to have.
#include <boost/json.hpp>

#include "base/json.hpp"
#include "base/log.hpp"
#include "controlplane/replies.hpp"
#include "controlplane/server.hpp"
#include "http/client.hpp"

namespace corvd::controlplane {

namespace json = boost::json;

namespace {

constexpr std::string_view kDiagnosticsURL = "http://localhost:8765/api/diagnostics";
constexpr std::chrono::seconds kDiagnosticsLimit{3};

// Text members stay empty when the reply lacks them, so absent, null and "" can no longer be told
// apart after decoding.
struct DiagnosticCheck {
  std::string name, status, message, fix;
  std::vector<std::string> serverIds;
};

// A member of a check: absent or null leaves it empty; any other type than text is an error.
bool ReadText(const json::object& o, std::string_view key, std::string& out) {
  // Absent and null both succeed without touching out, which therefore keeps the value the caller
  // gave it.
  const json::value* v = o.if_contains(key);
  if (!v || v->is_null()) return true;
  if (!v->is_string()) return false;
  out = std::string(v->get_string());
  return true;
}

// The body as a list of checks; nullopt when it is not one. "null" is an absent list.
std::optional<std::optional<std::vector<DiagnosticCheck>>> DecodeChecks(std::string_view body, std::string& why) {
  // The outer optional tells whether the body could be decoded, the inner one whether there was a
  // list. The body null gives a set outer and an empty inner optional, while [] gives a list with
  // no checks; why is filled only when the outer one is empty.
  auto parsed = base::json::Parse(body);
  if (!parsed) {
    why = parsed.error().Message();
    return std::nullopt;
  }
  if (parsed->is_null()) return std::optional<std::vector<DiagnosticCheck>>{};
  if (!parsed->is_array()) {
    why = "json: cannot unmarshal " + std::string(parsed->is_object() ? "object" : "value") + " into a list of checks";
    return std::nullopt;
  }
  std::vector<DiagnosticCheck> checks;
  for (const json::value& item : parsed->get_array()) {
    DiagnosticCheck c;
    // A null item becomes a blank check rather than an error, so the list keeps its length and
    // order.
    if (item.is_null()) {
      checks.push_back(std::move(c));
      continue;
    }
    const json::object* o = item.if_object();
    // The chain stops at the first failure, so an item that is not an object is never
    // dereferenced.
    bool ok = o && ReadText(*o, "name", c.name) && ReadText(*o, "status", c.status) &&
              ReadText(*o, "message", c.message) && ReadText(*o, "fix", c.fix);
    if (ok) {
      if (const json::value* ids = o->if_contains("server_ids"); ids && !ids->is_null()) {
        if (!ids->is_array()) {
          ok = false;
        } else {
          for (const json::value& id : ids->get_array()) {
            // A null id is kept as an empty string, in its place among the others.
            if (id.is_null()) {
              c.serverIds.emplace_back();
            } else if (id.is_string()) {
              c.serverIds.emplace_back(id.get_string());
            } else {
              ok = false;
            }
          }
        }
      }
    }
    // One malformed check rejects the whole body; the checks already decoded are discarded rather
    // than returned as a partial list.
    if (!ok) {
      why = "json: a check does not have the expected members";
      return std::nullopt;
    }
    checks.push_back(std::move(c));
  }
  return std::optional<std::vector<DiagnosticCheck>>{std::move(checks)};
}

// The first three members are written even when empty, the last two only when they hold something:
// a check with just the name "x" becomes {"name":"x","status":"","message":""}.
json::object Encode(const DiagnosticCheck& c) {
  json::object o;
  o["name"] = c.name;
  o["status"] = c.status;
  o["message"] = c.message;
  if (!c.fix.empty()) o["fix"] = c.fix;
  if (!c.serverIds.empty()) {
    json::array ids;
    for (const auto& id : c.serverIds) ids.emplace_back(id);
    o["server_ids"] = std::move(ids);
  }
  return o;
}

}  // namespace

base::Result<mcp::CallToolResult> Server::handleRunDoctor(const base::Context& ctx, const mcp::CallToolRequest&) {
  http::ClientOptions opts;
  // The limit is kept in seconds and converted for the client's option, so 3 s is set as 3000 ms.
  opts.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kDiagnosticsLimit);
  http::Client client(opts);
  http::ClientRequest req;
  req.url = std::string(kDiagnosticsURL);
  auto resp = client.Do(ctx, req);
  if (!resp) {
    base::log::Printf("[controlplane] run_doctor: diagnostics request failed: {}", resp.error().Message());
    // A failed request is still answered with an ordinary result, an empty list with an error
    // text; the cause itself goes to the log only.
    return Text(R"({"checks":[],"error":"diagnostics temporarily unavailable"})");
  }
  std::string why;
  auto checks = DecodeChecks(resp->body, why);
  // A reply that arrived but cannot be decoded gets its own error text, so the caller can tell it
  // from a failed request.
  if (!checks) {
    base::log::Printf("[controlplane] run_doctor: unexpected diagnostics response format: {}", why);
    return Text(R"({"checks":[],"error":"unexpected diagnostics response format"})");
  }
  json::object out;
  // An absent list is passed on as null and an empty one as [], keeping the difference
  // DecodeChecks made.
  if (!*checks) {
    out["checks"] = nullptr;
  } else {
    json::array list;
    for (const auto& c : **checks) list.push_back(Encode(c));
    out["checks"] = std::move(list);
  }
  return JSON(out);
}

}  // namespace corvd::controlplane
