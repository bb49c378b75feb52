// The tools server's exchange with the daemon: the reachability probe, the governance check
// before a shell command or a write, the step that turns its answer into go-on or refusal, and
// the audit submission after a call.
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <cstdlib>

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/timefmt.hpp"
#include "http/client.hpp"
#include "mcptools/server.hpp"

namespace corvd::mcptools {

namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

// Bounds both the connecting and the whole probe, so an absent daemon costs a governed call about
// half a second at most.
constexpr auto kProbeTimeout = 500ms;
// Used twice in SubmitAudit, as the time-out of the request and as the limit given to the task
// that sends it.
constexpr auto kAuditTimeout = 5s;
// Compared with Profile as exact text; RulesetForProfile spells the same name, so the two must
// change together.
constexpr std::string_view kEnterprise = "enterprise-compliance";

// Empty when the variable is unset, because a std::string must not be built from a null pointer.
std::string ExecSessionID() {
  const char* v = std::getenv(std::string(kExecSessionEnv).c_str());
  return v ? v : "";
}

// Inside an exec session the daemon is reached through the session's door, a Unix socket.
http::ClientOptions GatewayOptions(http::ClientOptions o) {
  // The door is used only when the variable is set, not empty and names something that exists;
  // otherwise the options stay as given and the request goes to the gateway address.
  const char* door = std::getenv("CORVD_SOCKET_PATH");
  if (door && *door && ::access(door, F_OK) == 0) o.unixSocketPath = door;
  return o;
}

std::string Now() {
  return base::FormatRFC3339(std::chrono::system_clock::now(), false);
}

// Sets no time-out, so each caller chooses: the check leaves it open, the audit sets
// kAuditTimeout.
http::ClientRequest JSONPost(std::string url, const json::object& body) {
  http::ClientRequest req;
  req.method = "POST";
  req.url = std::move(url);
  req.headers.Set("Content-Type", "application/json");
  req.body = base::json::Marshal(body);
  return req;
}

// An absent or null member gives "", while another type is an error: {"mode": null} reads as
// empty, {"mode": 3} fails the whole decode.
base::Result<std::string> TextMember(const json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  if (!v || v->is_null()) return std::string();
  if (!v->is_string()) return base::Fail("json: member \"" + std::string(key) + "\" is not a string");
  return std::string(v->get_string());
}

base::Result<GovernanceDecision> DecodeDecision(std::string_view body) {
  auto parsed = base::json::Parse(body);
  if (!parsed) return std::unexpected(parsed.error());
  if (!parsed->is_object()) return base::Fail("json: the answer is not an object");
  const auto& o = parsed->get_object();
  GovernanceDecision d;
  // Each name is paired with a pointer to its field, so one loop reads all three; the first member
  // of a wrong type ends the decode.
  for (auto [key, field] :
       {std::pair{"mode", &d.mode}, {"decision", &d.decision}, {"approval_method", &d.approval_method}}) {
    auto v = TextMember(o, key);
    if (!v) return std::unexpected(v.error());
    *field = std::move(*v);
  }
  return d;
}

}  // namespace

// Only a 200 counts. A refused connection, a time-out and another status all read as unreachable,
// and GovernanceStep treats them alike.
bool Server::GatewayReachable(const base::Context& ctx) const {
  http::Client client(GatewayOptions({.connectTimeout = kProbeTimeout, .timeout = kProbeTimeout}));
  http::ClientRequest req;
  req.url = gateway() + "/api/status";
  auto r = client.Do(ctx, req);
  return r && r->status == 200;
}

// Blocks until the daemon answers or ctx ends. The error prefix tells a failed exchange
// ("governance check") from an answer that could not be read ("governance check decode").
base::Result<GovernanceDecision> Server::CheckGovernance(const base::Context& ctx, std::string_view toolName,
                                                         std::string_view arguments) const {
  json::object body{{"tool_name", toolName}, {"arguments", arguments}, {"ruleset_id", RulesetForProfile(Profile)}};
  // Left out of the body when there is no session, unlike in SubmitAudit, which sends the member
  // even when it is empty.
  if (std::string id = ExecSessionID(); !id.empty()) body["exec_session_id"] = id;
  // No time-out of its own: the daemon holds the request while a person decides.
  http::Client client(GatewayOptions({}));
  auto r = client.Do(ctx, JSONPost(gateway() + "/api/tools-governance/check", body));
  if (!r) return base::WrapFail("governance check", r.error());
  auto d = DecodeDecision(r->body);
  if (!d) return base::WrapFail("governance check decode", d.error());
  return d;
}

// Gives the mode and, for a refusal, the text to show; no text means go on. Without a daemon,
// enterprise-compliance refuses every tool and the other profiles refuse only bash. When the probe
// succeeds but the check fails, enterprise-compliance still refuses, while the other profiles log
// the error and let even bash go on.
GovernanceOutcome Server::GovernanceStep(const base::Context& ctx, std::string_view toolName,
                                         std::string_view arguments) {
  const std::string tool(toolName);
  if (!GatewayReachable(ctx)) {
    // Taken once, so that the log line and the refusal text for bash carry the same time.
    const std::string at = Now();
    if (Profile == kEnterprise) {
      base::log::Printf("[corvd] BYPASS EVENT: enterprise-compliance gateway unreachable at {}", at);
      return {"",
              "corvd gateway is not reachable. enterprise-compliance profile requires gateway for governance. "
              "Run `corvd serve` to continue. [bypass event logged]"};
    }
    if (tool == "bash") {
      base::log::Printf("[corvd] BYPASS EVENT: {} profile gateway unreachable at {}", Profile, at);
      return {"",
              "corvd gateway is not reachable. Options:\n  1. Run `corvd serve` to restart the gateway.\n  2. Run "
              "`corvd restore-tools` to permanently restore native Claude Code tools.\n[governance bypass logged at " +
                  at + "]"};
    }
    // No daemon gave this mode; it is the value reported for a file tool that goes on without a
    // check.
    return {"enabled", std::nullopt};
  }

  auto decision = CheckGovernance(ctx, toolName, arguments);
  if (!decision) {
    if (Profile == kEnterprise)
      return {"", "corvd: governance check failed \u2014 enterprise-compliance requires governance: " +
                      decision.error().Message()};
    // Both branches go on below; they differ only in the log text, which names the tool unless it
    // is bash.
    if (tool == "bash")
      base::log::Printf("[corvd] governance check error (non-fatal for {} profile): {}", Profile,
                        decision.error().Message());
    else
      base::log::Printf("[corvd] {} governance check error (non-fatal for {} profile): {}", tool, Profile,
                        decision.error().Message());
    return {"enabled", std::nullopt};
  }
  // Tested first, so a disabled tool is refused whatever the decision member says.
  if (decision->mode == "disabled") return {decision->mode, "corvd: " + tool + " is disabled by governance profile"};
  // In approval mode only these two answers pass. A decision of "deny" refuses, and so does an
  // empty one, which is what TextMember gives for an absent member.
  if (decision->mode == "approval" && decision->decision != "approve" && decision->decision != "always-allow")
    return {decision->mode, "corvd: " + tool + " denied by user (decision: " + decision->decision + ")"};
  return {decision->mode, std::nullopt};
}

// Returns without waiting for the daemon: the request is sent by a task of audits_, and a failure
// to send it only reaches the log.
void Server::SubmitAudit(AuditSubmission s) {
  json::object body{
      {"tool_name", s.tool_name},     {"arguments", s.arguments},           {"decision", "ALLOW"},
      {"access_mode", s.access_mode}, {"exec_session_id", ExecSessionID()}, {"llm_tool_use_id", s.llm_tool_use_id},
      {"args_hash", s.args_hash}};
  // The body is marshalled here, before tool_name is moved out of s into the task below.
  auto req = JSONPost(gateway() + "/api/tools-governance/audit", body);
  req.timeout = kAuditTimeout;
  (void)audits_->Go(kAuditTimeout, [req = std::move(req), tool = std::move(s.tool_name)](const base::Context& ctx) {
    // The task uses its captured request and name and not the Server, whose address was already
    // read into the URL.
    http::Client client(GatewayOptions({}));
    if (auto r = client.Do(ctx, req); !r)
      base::log::Printf("[corvd] audit submission failed for {}: {}", tool, r.error().Message());
  });
}

}  // namespace corvd::mcptools
