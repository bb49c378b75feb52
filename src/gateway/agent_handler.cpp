// The agent endpoint's routes: messages, pings and heartbeats of the shims, and the sweep of
// sessions whose shim has gone away.
#include "gateway/agent_handler.hpp"

#include <algorithm>
#include <boost/json.hpp>

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/strings.hpp"
#include "gateway/arrival.hpp"
#include "gateway/endpoints.hpp"
#include "gateway/session_governance.hpp"
#include "gateway/tool_gate.hpp"
#include "gateway/upstream_set.hpp"
#include "http/reply.hpp"
#include "intercept/engine.hpp"
#include "mcp/jsonrpc.hpp"
#include "optimizer/optimizer.hpp"
#include "policy/context.hpp"

namespace corvd::gateway {

namespace json = boost::json;

base::Result<JsonRpcBase> extractMethodAndID(std::string_view body) {
  auto parsed = base::json::Parse(body, {.maxBytes = kAgentBodyLimit, .maxDepth = 10000});
  if (!parsed) return std::unexpected(parsed.error());
  if (!parsed->is_object())
    return base::Fail(fmt::format("json: cannot unmarshal {} into a JSON-RPC message",
                                  parsed->is_array() ? "array" : "non-object value"));
  JsonRpcBase out;
  const auto& o = parsed->get_object();
  if (const auto* m = o.if_contains("method")) {
    if (!m->is_string() && !m->is_null()) return base::Fail("json: cannot unmarshal non-string into the method member");
    if (m->is_string()) out.method = std::string(m->get_string());
  }
  if (const auto* id = o.if_contains("id")) out.id = *id;
  out.message = std::move(*parsed);
  return out;
}

bool IsNotification(const json::value& message) {
  return message.is_object() && !message.get_object().contains("id");
}

std::size_t NestingDepth(const json::value& v) {
  std::size_t deepest = 0;
  if (v.is_object()) {
    for (const auto& kv : v.get_object()) deepest = std::max(deepest, NestingDepth(kv.value()));
    return deepest + 1;
  }
  if (v.is_array()) {
    for (const auto& e : v.get_array()) deepest = std::max(deepest, NestingDepth(e));
    return deepest + 1;
  }
  return 0;
}

std::string headerWithFallback(const http::Request& r, std::string_view name, std::string_view fallback) {
  auto v = r.headers.Get(name);
  if (v.empty()) v = r.headers.Get(fallback);
  return std::string(v);
}

void writeAgentResponse(http::ResponseWriter& w, const json::value& v) {
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  (void)w.Write(base::json::MarshalLine(v));
}

void writeAgentError(http::ResponseWriter& w, const json::value& id, int64_t code, std::string_view message) {
  json::object err;
  err["code"] = code;
  err["message"] = message;
  json::object resp;
  resp["jsonrpc"] = "2.0";
  resp["id"] = id;
  resp["error"] = std::move(err);
  writeAgentResponse(w, resp);
}

AgentHandler::AgentHandler(Uses uses)
    : deps_(std::move(uses.deps)),
      upstreams_(uses.upstreams),
      sessions_(uses.sessions),
      tools_(uses.tools),
      teams_(uses.teams),
      execSessions_(uses.execSessions),
      governance_(uses.governance),
      projects_(uses.projects),
      states_(uses.states) {}

AgentHandler::~AgentHandler() {
  Shutdown();
}

std::mutex& AgentHandler::initLock(std::string_view sessionId) {
  return initLocks_[std::hash<std::string_view>{}(sessionId) % initLocks_.size()];
}

void AgentHandler::setTimeoutHeader(http::ResponseWriter& w) const {
  if (auto* engine = deps_.intercept.get()) {
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(engine->Timeout()).count();
    w.Header().Set(std::string(kApprovalTimeoutHeader), std::to_string(secs));
  }
}

base::Context AgentHandler::sessionContext(const base::Context& ctx, const std::shared_ptr<AgentSession>& s) const {
  // The origin of every call of this message, built once: the road reads it from here.
  auto origin = std::make_shared<CallOrigin>();
  origin->sessionId = s->session->SessionId();
  origin->agent = s;
  origin->execSessionId = s->execSessionID;
  origin->rulesetId = s->rulesetID;
  origin->capabilities = s->Capabilities();
  base::Context c = policy::WithRulesetID(ctx, s->rulesetID);
  c = WithCallOrigin(c, std::move(origin));
  return mcp::WithSession(c, s->session);
}

void AgentHandler::ServeHTTP(http::ResponseWriter& w, http::Request& r) {
  setTimeoutHeader(w);
  if (r.method == "DELETE") {
    serveEnd(w, r);
    return;
  }
  if (r.method != "POST") {
    http::WriteError(w, 405, "method not allowed");
    return;
  }
  serveMessage(w, r);
}

void AgentHandler::serveMessage(http::ResponseWriter& w, http::Request& r) {
  std::string_view body;
  if (auto st = r.LoadBody(kAgentBodyLimit); !st) {
    if (!http::IsBodyTooLarge(st.error())) {
      http::WriteError(w, 400, "failed to read request body");
      return;
    }
    // A body past the limit is cut there, which leaves no complete JSON text.
    writeAgentError(w, nullptr, mcp::kParseError, "parse error: json: unexpected end of JSON input");
    return;
  }
  body = r.Body();
  if (body.empty()) {
    http::WriteError(w, 400, "empty request body");
    return;
  }
  auto msg = extractMethodAndID(body);
  if (!msg) {
    // A line that does not parse still answers its caller when its id can be read.
    writeAgentError(w, mcp::RecoverRequestId(body).Json(), mcp::kParseError, "parse error: " + msg.error().Message());
    return;
  }

  const std::string serverId(r.Param("serverID"));
  const std::string sessionId = headerWithFallback(r, "X-CORVD-Session", "X-Quillmere-Session");
  std::string pwd = headerWithFallback(r, "X-CORVD-WorkDir", "X-CORVD-PWD");
  if (pwd.empty()) pwd = std::string(r.headers.Get("X-Quillmere-PWD"));
  base::log::Record(base::log::Level::Debug, "agent request",
                    {{"serverID", json::value(serverId)},
                     {"session", json::value(sessionId)},
                     {"method", json::value(msg->method)},
                     {"pwd", json::value(pwd)}});

  // A session binds to the proxy mounted when it initializes: one still being set up (at start,
  // or again after a protect) is waited for, so the session does not land on a proxy about to
  // be replaced. A server whose set-up failed is tried again when its back-off allows; the
  // answer then says why it did not start.
  // A notification is never answered, not even with a refusal: the shim's client would read
  // an error with a null id that belongs to no request of its own.
  const bool notification = IsNotification(msg->message);
  auto refuse = [&](int64_t code, std::string_view text) {
    if (notification)
      w.WriteHeader(204);
    else
      writeAgentError(w, msg->id, code, text);
  };
  // Through an exec session's door, the session's record says which session it is and where it
  // works, whatever the shim's headers say: its calls run under the ruleset of the session's
  // project and are audited as the session's. A door session without a record is not served.
  std::string execSessionHeader(r.headers.Get("X-CORVD-Exec-Session"));
  const std::string door = DoorSessionOf(r.Context());
  if (!door.empty()) {
    auto record = governance_.DoorRecord(r.Context());
    if (!record) {
      refuse(-32001, record.error().Message());
      return;
    }
    pwd = (*record)->ProjectRoot;
    execSessionHeader = (*record)->ID;
  }
  Reach reach = upstreams_.Await(r.Context(), serverId, msg->method == mcp::kMethodInitialize);
  if (!reach.proxy) {
    refuse(-32001, reach.Refusal(serverId));
    return;
  }
  auto& proxy = reach.proxy;
  auto& cfg = reach.cfg;

  if (msg->method == mcp::kMethodInitialize) {
    std::shared_ptr<AgentSession> session;
    {
      // Two initializes of one shim must not interleave their tear-down and set-up.
      std::lock_guard lk(initLock(sessionId));
      // Its upstream takes a place of its arrival's (a shim's are the local user's).
      auto made = initializeAgentSession(WithArrivalOf(r.Context(), r), sessionId, serverId, pwd, execSessionHeader,
                                         std::string(r.headers.Get("X-CORVD-Agent-Depth")), *cfg, proxy->server);
      if (!made) {
        base::log::Record(base::log::Level::Error, "agent: initialize failed",
                          {{"serverID", json::value(serverId)},
                           {"session", json::value(sessionId)},
                           {"error", json::value(made.error().Message())}});
        writeAgentError(w, msg->id, mcp::kInternalError, "upstream initialize failed: " + made.error().Message());
        return;
      }
      session = std::move(*made);
    }
    handToProxy(w, *proxy->server, sessionContext(r.Context(), session), *msg, body);
    return;
  }
  if (msg->method == mcp::kMethodInitialized) {
    w.WriteHeader(204);
    return;
  }
  if (sessionId.empty()) {
    refuse(-32002, "X-CORVD-Session header required");
    return;
  }
  auto session = agents_.acquire(sessionId);
  if (session && session->proxy.lock() != proxy->server) {
    // The server was set up again since: the session's connection went with the old proxy
    // server, so the shim must initialise anew.
    session->inFlight.fetch_sub(1);
    if (agents_.remove(sessionId) == session) endSession(sessionId, session, "its server was set up again");
    session.reset();
  }
  if (session && !door.empty() && session->execSessionID != door) {
    // Another caller's session: a door reaches only those its own session made.
    if (auto ended = agents_.release(sessionId, session)) endSession(sessionId, ended, "its shim ended during a call");
    session.reset();
  }
  if (!session) {
    refuse(-32003, "no session " + base::Quote(sessionId) + " \u2014 send initialize first");
    return;
  }
  struct Done {
    AgentHandler& h;
    const std::string& id;
    const std::shared_ptr<AgentSession>& s;
    // The session was busy until now: a long call (held for approval) does not leave it
    // looking quiet to the sweep the moment it ends, before the shim's next heartbeat. Its
    // shim may have asked to end it meanwhile: then it ends now.
    ~Done() {
      s->Touch();
      if (auto ended = h.agents_.release(id, s)) h.endSession(id, ended, "its shim ended during a call");
    }
  } done{*this, sessionId, session};

  const base::Context sctx = sessionContext(r.Context(), session);
  if (msg->method == mcp::kMethodToolsCall && serveSyntheticTool(w, *msg, msg->message, serverId, *session, sctx))
    return;
  if (msg->method == mcp::kMethodToolsList && serveCachedToolList(w, *msg, sessionId, serverId, *session)) return;
  refreshZAZATokenIfNeeded(session);
  handToProxy(w, *proxy->server, sctx, *msg, body);
}

bool AgentHandler::serveSyntheticTool(http::ResponseWriter& w, const JsonRpcBase& msg, const json::value& parsed,
                                      const std::string& serverId, const AgentSession& s, const base::Context& ctx) {
  const auto* params = parsed.as_object().if_contains("params");
  if (!params || !params->is_object()) return false;
  const auto* name = params->as_object().if_contains("name");
  if (!name || !name->is_string()) return false;
  static const json::object kNoArgs;
  const json::object* args = &kNoArgs;
  if (const auto* a = params->as_object().if_contains("arguments"); a && !a->is_null()) {
    if (!a->is_object()) return false;
    args = &a->as_object();
  }
  optimizer::Optimizer& opt = *deps_.optimizer;
  optimizer::TokenOptimizerSettings settings = opt.Settings(s.rulesetID);
  auto answer = [&](const base::Result<mcp::CallToolResult>& r, std::string_view prefix) {
    if (!r) {
      writeAgentError(w, msg.id, mcp::kInternalError, std::string(prefix) + r.error().Message());
      return;
    }
    json::object resp;
    resp["jsonrpc"] = "2.0";
    resp["id"] = msg.id;
    resp["result"] = r->Json();
    writeAgentResponse(w, resp);
  };
  if (name->get_string() == optimizer::kToolGetSchema) {
    const auto caps = s.Capabilities();
    answer(opt.ToolSchemaResult(serverId, optimizer::ReadSyntheticToolArgs(*args).toolName,
                                [&](std::string_view tool) {
                                  return tools_.toolVisible(serverId, s.rulesetID, caps ? &*caps : nullptr, tool);
                                }),
           "schema lookup: ");
    return true;
  }
  if (name->get_string() == optimizer::kToolReadMore && settings.BudgetEnabled) {
    const auto synthetic = optimizer::ReadSyntheticToolArgs(*args);
    answer(opt.ReadMore(ctx, synthetic.responseId, synthetic.page), "read more: ");
    return true;
  }
  return false;
}

void AgentHandler::handToProxy(http::ResponseWriter& w, mcp::Server& proxy, const base::Context& ctx,
                               const JsonRpcBase& msg, std::string_view body) {
  // The message was parsed once, on arrival, under this route's own depth limit. One nested
  // deeper than the proxy server accepts is left to the proxy's decoder, whose refusal names
  // where the text went too deep.
  std::optional<mcp::Message> reply;
  if (NestingDepth(msg.message) >= proxy.Limits().maxDepth) {
    reply = proxy.HandleMessage(ctx, body);
  } else if (auto decoded = mcp::DecodeMessageValue(msg.message); !decoded) {
    reply = mcp::Message(std::move(decoded.error()));
  } else {
    reply = proxy.HandleMessage(ctx, *decoded);
  }
  if (!reply) {
    w.WriteHeader(204);
    return;
  }
  writeAgentResponse(w, mcp::ToJson(*reply));
}

void AgentHandler::ServePing(http::ResponseWriter& w, http::Request& r) {
  setTimeoutHeader(w);
  if (r.method != "POST") {
    http::WriteError(w, 405, "method not allowed");
    return;
  }
  const std::string sessionId = headerWithFallback(r, "X-CORVD-Session", "X-Quillmere-Session");
  const std::string pwd = headerWithFallback(r, "X-CORVD-WorkDir", "X-CORVD-PWD");
  if (auto s = agents_.get(sessionId)) {
    s->heartbeats.store(true);
    s->Touch(pwd);
  } else {
    agents_.storePing(sessionId, pwd);
  }
  w.WriteHeader(200);
}

void AgentHandler::ServeHeartbeat(http::ResponseWriter& w, http::Request& r) {
  setTimeoutHeader(w);
  if (r.method != "POST") {
    http::WriteError(w, 405, "method not allowed");
    return;
  }
  const std::string sessionId = headerWithFallback(r, "X-CORVD-Session", "X-Quillmere-Session");
  const std::string pwd = headerWithFallback(r, "X-CORVD-WorkDir", "X-CORVD-PWD");
  auto s = agents_.get(sessionId);
  auto current = s ? upstreams_.ProxyFor(s->serverID) : nullptr;
  if (s && s->proxy.lock() != (current ? current->server : nullptr)) {
    // Its server was set up again: the shim re-sends its initialize on this answer.
    if (agents_.remove(sessionId) == s) endSession(sessionId, s, "its server was set up again");
    s.reset();
  }
  if (!s) {
    w.WriteHeader(410);
    return;
  }
  s->heartbeats.store(true);
  s->Touch(pwd);
  w.WriteHeader(200);
}

void AgentHandler::serveEnd(http::ResponseWriter& w, http::Request& r) {
  const std::string sessionId = headerWithFallback(r, "X-CORVD-Session", "X-Quillmere-Session");
  if (sessionId.empty()) {
    http::WriteError(w, 400, "X-CORVD-Session header required");
    return;
  }
  std::shared_ptr<AgentSession> s;
  // Serialised with initialize, so that an end cannot slip between its tear-down and set-up.
  std::unique_lock lk(initLock(sessionId));
  // A door ends only the sessions its own session made.
  if (const std::string door = DoorSessionOf(r.Context()); !door.empty()) {
    if (auto mine = agents_.get(sessionId); mine && mine->execSessionID != door) {
      w.WriteHeader(404);
      return;
    }
  }
  switch (agents_.TakeForEnd(sessionId, s)) {
    case AgentRegistry::EndOutcome::Unknown:
      w.WriteHeader(404);
      return;
    case AgentRegistry::EndOutcome::Deferred:
      // Its shim is gone, and the call it left is cancelled with its connection: the session
      // ends as soon as that call is done.
      w.WriteHeader(202);
      return;
    case AgentRegistry::EndOutcome::Ended:
      break;
  }
  lk.unlock();
  if (s) endSession(sessionId, s, "its shim ended");
  w.WriteHeader(204);
}

std::vector<SessionInfo> AgentHandler::ListActiveSessions() const {
  return agents_.ListActive(std::chrono::system_clock::now());
}

void AgentHandler::endSession(const std::string& sessionId, const std::shared_ptr<AgentSession>& s,
                              std::string_view why) {
  if (auto proxy = s->proxy.lock()) proxy->UnregisterSession(base::Context::Background(), s->session->SessionId());
  if (s->upConn) {
    if (auto st = s->upConn->Close(); !st)
      base::log::Record(base::log::Level::Warn, "agent: close old upstream conn",
                        {{"error", json::value(st.error().Message())}});
  }
  base::log::Printf("gateway: agent session {} ({}) ended: {}", sessionId, s->serverID, why);
}

int AgentHandler::SweepIdle(std::chrono::nanoseconds idleLimit, std::chrono::nanoseconds quietLimit) {
  using Dur = std::chrono::system_clock::duration;
  const auto now = std::chrono::system_clock::now();
  auto idle = agents_.TakeIdle(now - std::chrono::duration_cast<Dur>(quietLimit),
                               now - std::chrono::duration_cast<Dur>(idleLimit));
  for (const auto& [id, s] : idle) {
    endSession(id, s,
               s->heartbeats.load() ? "its shim missed its heartbeats" : "no message, ping or heartbeat from its shim");
  }
  return static_cast<int>(idle.size());
}

void AgentHandler::StartIdleSweeper(std::chrono::milliseconds interval, std::chrono::nanoseconds idleLimit,
                                    std::chrono::nanoseconds quietLimit) {
  std::lock_guard lk(sweepMu_);
  if (sweeper_.joinable()) return;
  sweeper_ = std::jthread([this, interval, idleLimit, quietLimit](std::stop_token stop) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lk(m);
    while (!cv.wait_for(lk, stop, interval, [] { return false; })) {
      if (stop.stop_requested()) break;
      SweepIdle(idleLimit, quietLimit);
    }
  });
}

void AgentHandler::Shutdown() {
  {
    std::lock_guard lk(sweepMu_);
    if (sweeper_.joinable()) {
      sweeper_.request_stop();
      sweeper_.join();
    }
  }
  tasks_.Wait(std::chrono::seconds(5));
}

void AgentHandler::MountRoutes(http::Router& router) {
  http::RouteOptions ownBody{.readsOwnBody = true};
  auto group = router.Group("/agent");
  group.Use(originGuard());
  auto message = [this](http::ResponseWriter& w, http::Request& r) { ServeHTTP(w, r); };
  group.Handle("", "/{serverID}", message, ownBody);
  group.Handle("", "/{serverID}/", message, ownBody);
  group.Handle("", "/{serverID}/ping", [this](http::ResponseWriter& w, http::Request& r) { ServePing(w, r); });
  group.Handle("", "/{serverID}/heartbeat",
               [this](http::ResponseWriter& w, http::Request& r) { ServeHeartbeat(w, r); });
}

}  // namespace corvd::gateway
