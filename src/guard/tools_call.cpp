// The tool-call pipeline: one tools/call that passed admission. The caller is identified
// (every caller is anonymous until capability tokens exist), the tool's mode decides, enabled
// read-only tools are answered from the result cache when they can be, and each decision is
// audited once.
#include "base/json.hpp"
#include "gateway/result_cache.hpp"
#include "gateway/schema_cache.hpp"
#include "guard/engine.hpp"
#include "guard/raw_json.hpp"

namespace corvd::guard {

namespace {

// 32 hex digits: the first 16 bytes of the SHA-256 of the arguments text as it arrived.
std::string HashArgs(std::string_view args) {
  return gateway::sha256Hash(args).substr(0, 32);
}

bool IsErrorResult(const boost::json::value& result) {
  const auto* o = result.if_object();
  const auto* e = o ? o->if_contains("isError") : nullptr;
  return e && e->is_bool() && e->as_bool();
}

}  // namespace

void GuardEngine::handleToolsCall(http::ResponseWriter& w, http::Request& req, const boost::json::value& id,
                                  const boost::json::value* params) {
  const boost::json::value* nameValue = nullptr;
  bool paramsOk = params != nullptr;
  if (params && params->is_object()) {
    nameValue = params->as_object().if_contains("name");
    if (nameValue && !nameValue->is_string() && !nameValue->is_null()) paramsOk = false;
  } else if (params && !params->is_null()) {
    paramsOk = false;
  }
  if (!paramsOk) {
    WriteJSONRPCError(w, 400, nullptr, -32602, "invalid params");
    return;
  }
  std::string tool = nameValue && nameValue->is_string() ? std::string(nameValue->as_string()) : std::string();
  std::string args;
  if (auto rawParams = RawMember(req.Body(), "params"))
    if (auto rawArgs = RawMember(*rawParams, "arguments")) args = *rawArgs;
  const std::string sessionId;  // anonymous caller

  std::string mode = policy_->GetToolMode(rulesetID_, serverID_, tool);
  if (mode == "enabled") {
    // Only tools that change nothing are answered from the cache: a repeated side-effecting
    // call must reach the upstream.
    bool cacheable = gateway::IsToolCacheable(tool);
    std::string argsHash = HashArgs(args);
    if (cacheable) {
      if (auto hit = resultCache_->Get(serverID_, tool, argsHash)) {
        w.Header().Set("X-CORVD-Cache", "hit");
        AuditToolCall(tool, args, sessionId, "ALLOW", "");
        boost::json::object o;
        o["id"] = id;
        o["jsonrpc"] = "2.0";
        o["result"] = std::move(*hit);
        w.Header().Set("Content-Type", "application/json");
        w.WriteHeader(200);
        (void)w.Write(base::json::MarshalLine(o));
        return;
      }
    }
    auto reply = upstream_->Call(req.Context(), req.Body(), req.headers, id);
    if (!reply) {
      logger_(audit::Level::Error, "guard: tools/call upstream error",
              {{"tool", tool}, {"error", reply.error().Message()}});
      WriteJSONRPCError(w, 502, nullptr, kCodeUpstream, "upstream error: " + reply.error().Message());
      return;
    }
    if (cacheable) {
      // An error result is never kept: a later call may well succeed.
      auto parsed = base::json::Parse(*reply, {.maxBytes = kMaxUpstreamReply + 1, .maxDepth = 128});
      const auto* obj = parsed ? parsed->if_object() : nullptr;
      const auto* result = obj ? obj->if_contains("result") : nullptr;
      if (result && !result->is_null() && !IsErrorResult(*result))
        resultCache_->Set(serverID_, tool, argsHash, *result);
    }
    AuditToolCall(tool, args, sessionId, "ALLOW", "");
    writeUpstreamReply(w, *reply);
    return;
  }
  if (mode == "approval") {
    // Approval needs a caller who can be asked back; an anonymous one sees no such tool.
    AuditToolCall(tool, args, sessionId, "DENY", "approval_required_no_zaza");
    WriteJSONRPCError(w, 200, id, kCodeToolNotFound, "tool not found");
    return;
  }
  AuditToolCall(tool, args, sessionId, "DENY", "tool_disabled");
  WriteJSONRPCError(w, 200, id, kCodeToolNotFound, "tool not found");
}

}  // namespace corvd::guard
