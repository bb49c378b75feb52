// The tool-call pipeline: one tools/call that passed admission. The caller is a ZAZA session
// when its bearer token is one the guard's key signed, else anonymous; the tool's mode decides;
// enabled read-only tools are answered from the result cache when they can be; calls of
// approval tools wait for a person (ZAZA sessions only); each decision is audited once, and a
// ZAZA session's calls get a signed receipt. A caller in a session of its own hears the
// server's questions and notices on the call's stream (CallEventWriter).
#include "base/json.hpp"
#include "base/strings.hpp"
#include "base/uuid.hpp"
#include "guard/call_event_writer.hpp"
#include "guard/engine.hpp"
#include "guard/raw_json.hpp"
#include "optimizer/result_cache.hpp"
#include "optimizer/schema_cache.hpp"

namespace corvd::guard {

namespace json = boost::json;

namespace {

// 32 hex digits: the first 16 bytes of the SHA-256 of the arguments text as it arrived.
std::string HashArgs(std::string_view args) {
  return optimizer::sha256Hash(args).substr(0, 32);
}

bool IsErrorResult(const json::value& result) {
  const auto* o = result.if_object();
  const auto* e = o ? o->if_contains("isError") : nullptr;
  return e && e->is_bool() && e->as_bool();
}

json::object ReceiptMember(const Receipt& r) {
  return json::object{{"receipt", json::object{{"decision", r.decision},
                                               {"prev_hash", r.prev_hash},
                                               {"receipt_id", r.receipt_id},
                                               {"session_id", r.session_id},
                                               {"signature", r.signature}}}};
}

json::object ArgumentsObject(std::string_view args) {
  if (args.empty()) return {};
  auto v = base::json::Parse(args, {.maxBytes = 1 << 20, .maxDepth = 128});
  return v && v->is_object() ? std::move(v->as_object()) : json::object{};
}

}  // namespace

std::string GuardEngine::ResultOwner(const std::optional<ZAZASession>& session, std::string_view scope) {
  const std::string who = session && session->Claims ? IdentityOf(*session->Claims) : std::string();
  if (who.empty() || scope.empty()) return {};
  return who + "\n" + std::string(scope);
}

std::optional<Receipt> GuardEngine::issueReceiptIfZAZA(const base::Context& ctx,
                                                       const std::optional<ZAZASession>& session, std::string_view tool,
                                                       std::string_view args, std::string_view decision,
                                                       std::string_view decidedBy, std::optional<std::string> decidedAt,
                                                       std::string_view approvalRequestID, bool detailed) {
  if (!session || !receiptStore_) return std::nullopt;
  IssueRequest r;
  r.sessionID = session->SessionID;
  r.caller = "anonymous";
  r.tier = session->AccountabilityTier;
  r.agentDepth = 1;
  r.tool = tool;
  r.arguments = ArgumentsObject(args);
  r.decision = decision;
  r.decidedBy = decidedBy;
  r.decidedAt = std::move(decidedAt);
  r.approvalRequestID = approvalRequestID;
  auto receipt = receiptStore_->Issue(ctx, r);
  if (!receipt) {
    logger_(audit::Level::Warn,
            detailed ? "guard: issue receipt with details (non-fatal)" : "guard: issue receipt (non-fatal)",
            {{"error", receipt.error().Message()}});
    return std::nullopt;
  }
  return std::move(*receipt);
}

void GuardEngine::writeReceiptedReply(http::ResponseWriter& w, const std::string& bytes,
                                      const std::optional<Receipt>& receipt) {
  if (receipt) {
    auto v = base::json::Parse(bytes, {.maxBytes = kMaxUpstreamReply + 1, .maxDepth = 128});
    if (v && v->is_object()) {
      v->as_object()["_zaza"] = ReceiptMember(*receipt);
      writeUpstreamReply(w, base::json::MarshalLine(SortedMembers(*v)));
      return;
    }
  }
  writeUpstreamReply(w, bytes);
}

void GuardEngine::handleToolsCall(http::ResponseWriter& out, http::Request& req, const json::value& id,
                                  const json::value* params) {
  // A caller in a session of its own hears what the server says and asks on the call's stream.
  CallEventWriter w(out);
  const CallEvents relay = [&w](std::string_view message) { return w.Relay(message); };
  const bool hears = req.headers.Has("Mcp-Session-Id") &&
                     base::ToLower(req.headers.Get("Accept")).find("text/event-stream") != std::string::npos;
  const json::value* nameValue = nullptr;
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

  const auto session = SessionFor(req.headers.Get("Authorization"));
  const std::string sessionId = session ? session->SessionID : std::string();
  // A caller signed in with a plain access token (it carries "email"; capability tokens do not)
  // is an MCP client that never asked for ZAZA: its receipts are kept but not put in the reply,
  // whose extra member such clients refuse.
  const bool showReceipt = !(session && session->Claims && session->Claims->Extra.contains("email"));
  auto shown = [&](std::optional<Receipt> r) { return showReceipt ? std::move(r) : std::nullopt; };
  const auto& ctx = req.Context();

  // The reply, or nullopt once the failure has been answered. A caller that brought no session
  // calls within the one the guard keeps for it, opened now when there is none.
  std::string wentIn;  // where the call went (Upstream::ResultScope)
  auto callUpstream = [&](std::string_view failure) -> std::optional<std::string> {
    std::optional<Placement> placed;
    if (!req.headers.Has("Mcp-Session-Id")) {
      placed = placeFor(w, req, id);
      if (!placed) return std::nullopt;
    }
    auto reply = upstream_->Call(ctx, req.Body(), req.headers, id, CallerKey(req), hears ? &relay : nullptr,
                                 placed ? &*placed : nullptr);
    if (!reply) {
      logger_(audit::Level::Error, failure, {{"tool", tool}, {"error", reply.error().Message()}});
      // Once the call's stream has begun, its end is an event the caller reads as its reply.
      WriteJSONRPCError(w, 502, w.Streaming() ? id : json::value(nullptr), kCodeUpstream,
                        "upstream error: " + reply.error().Message());
      return std::nullopt;
    }
    if (passSessionNotFound(w, req, *reply)) return std::nullopt;
    if (!reply->handedSession.empty()) w.Header().Set("Mcp-Session-Id", reply->handedSession);
    if (passRateLimit(w, *reply, id)) return std::nullopt;
    wentIn = std::move(reply->scope);
    return std::move(reply->body);
  };

  std::string mode =
      policy_->GetToolMode(RulesetFor(session && session->Claims ? &*session->Claims : nullptr), serverID_, tool);
  if (mode == "enabled") {
    // Only tools that change nothing are answered from the cache: a repeated side-effecting
    // call must reach the upstream. And only for the caller that made the result, in the
    // session it made it in: a result is that person's (her files, her session's state), so a
    // caller the guard cannot tell apart from others (anonymous) is never answered from it.
    // A caller's results are looked up in the session its call would go in now: the one it
    // names, or the one kept for it; none while none is kept (its first call opens one).
    const bool cacheable = session && session->Claims && optimizer::IsToolCacheable(tool);
    std::string owner;
    if (cacheable && req.headers.Has("Mcp-Session-Id")) {
      owner = ResultOwner(session, upstream_->ResultScope(req.headers.Get("Mcp-Session-Id"), {}));
    } else if (cacheable) {
      const SessionlessCaller who = SessionlessFor(req);
      if (auto held = upstream_->Held(who))
        owner = ResultOwner(session, upstream_->ResultScope(held->session, who.key));
    }
    std::string argsHash = HashArgs(args);
    if (!owner.empty()) {
      if (auto hit = resultCache_->Get(owner, serverID_, tool, argsHash)) {
        w.Header().Set("X-CORVD-Cache", "hit");
        AuditToolCall(tool, args, sessionId, "ALLOW", "");
        auto receipt = shown(issueReceiptIfZAZA(ctx, session, tool, args, "allowed"));
        json::object o;
        if (receipt) o["_zaza"] = ReceiptMember(*receipt);
        o["id"] = id;
        o["jsonrpc"] = "2.0";
        o["result"] = std::move(*hit);
        w.Header().Set("Content-Type", "application/json");
        w.WriteHeader(200);
        (void)w.Write(base::json::MarshalLine(o));
        return;
      }
    }
    auto reply = callUpstream("guard: tools/call upstream error");
    if (!reply) return;
    if (cacheable) {
      // An error result is never kept: a later call may well succeed.
      auto parsed = base::json::Parse(*reply, {.maxBytes = kMaxUpstreamReply + 1, .maxDepth = 128});
      const auto* obj = parsed ? parsed->if_object() : nullptr;
      const auto* result = obj ? obj->if_contains("result") : nullptr;
      const std::string madeBy = ResultOwner(session, wentIn);
      if (result && !result->is_null() && !IsErrorResult(*result) && !madeBy.empty())
        resultCache_->Set(madeBy, serverID_, tool, argsHash, *result);
    }
    AuditToolCall(tool, args, sessionId, "ALLOW", "");
    writeReceiptedReply(w, *reply, shown(issueReceiptIfZAZA(ctx, session, tool, args, "allowed")));
    return;
  }
  if (mode == "approval") {
    // Approval needs a caller who can be asked back; an anonymous one sees no such tool.
    if (!session) {
      AuditToolCall(tool, args, sessionId, "DENY", "approval_required_no_zaza");
      WriteJSONRPCError(w, 200, id, kCodeToolNotFound, "tool not found");
      return;
    }
    if (approvals_->IsSessionApproved(sessionId, tool)) {
      auto reply = callUpstream("guard: tools/call upstream error (session-approved)");
      if (!reply) return;
      AuditToolCall(tool, args, sessionId, "ALLOW", "session_approved");
      writeReceiptedReply(
          w, *reply,
          shown(issueReceiptIfZAZA(ctx, session, tool, args, "session_approved", "session", std::nullopt, "", true)));
      return;
    }
    const std::string requestID = base::NewUUIDv4();
    Decision d = approvals_->Park(ctx, ApprovalRequest{requestID, sessionId, tool, args});
    std::optional<std::string> decidedAt = d.DecidedAt ? std::optional(ReceiptTime(*d.DecidedAt)) : std::nullopt;
    if (d.Approved) {
      if (d.Scope == "session") approvals_->RecordSessionApproval(sessionId, tool);
      auto reply = callUpstream("guard: tools/call upstream error (approved)");
      if (!reply) return;
      AuditToolCall(tool, args, sessionId, "ALLOW", "");
      writeReceiptedReply(
          w, *reply,
          shown(issueReceiptIfZAZA(ctx, session, tool, args, "approved", d.DecidedBy, decidedAt, requestID, true)));
      return;
    }
    // The caller may have gone: the outcome is still recorded, on a context of its own.
    const auto bg = base::Context::Background();
    if (d.Scope == "timeout") {
      AuditToolCall(tool, args, sessionId, "DENY", "approval_timeout");
      (void)issueReceiptIfZAZA(bg, session, tool, args, "timeout_denied", d.DecidedBy, std::nullopt, requestID, true);
      WriteJSONRPCError(w, 200, id, kCodeApprovalTimeout, "approval timeout");
      return;
    }
    AuditToolCall(tool, args, sessionId, "DENY", "approval_denied");
    (void)issueReceiptIfZAZA(bg, session, tool, args, "rejected", d.DecidedBy,
                             decidedAt ? decidedAt : std::optional<std::string>(std::string(kZeroTime)), requestID,
                             true);
    WriteJSONRPCError(w, 200, id, kCodeApprovalDenied, "approval denied");
    return;
  }
  AuditToolCall(tool, args, sessionId, "DENY", "tool_disabled");
  (void)issueReceiptIfZAZA(ctx, session, tool, args, "denied");
  WriteJSONRPCError(w, 200, id, kCodeToolNotFound, "tool not found");
}

}  // namespace corvd::guard
