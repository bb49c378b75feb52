/*
 * Keeps the tools, hooks and sessions of an MCP server and turns an incoming message into at most
 * one reply. Raw text is decoded first; requests are then dispatched by method name, and
 * notifications act on the session found in the context. mu_ guards tools, filters, middleware and
 * hooks, and sessionsMu_ guards the session map. Methods copy what they need under a lock and
 * release it before they run a hook, filter, middleware or handler, so these can call back into
 * the server without deadlocking on it.
 */
#include "mcp/server.hpp"

#include <fmt/format.h>

#include <exception>

#include "base/stop_cause.hpp"

namespace corvd::mcp {

namespace json = boost::json;

Server::Server(Implementation info, ServerOptions options) : info_(std::move(info)), options_(std::move(options)) {}

void Server::AddTool(Tool tool, ToolHandler handler) {
  std::string name(tool.Name());
  {
    std::unique_lock lk(mu_);
    // A known name keeps its place in order_ and only gets a new entry, so replacing a tool does
    // not shift the list. order_ and tools_ must hold the same names: Tools and ListTools use the
    // result of find without checking it.
    auto it = tools_.find(name);
    if (it == tools_.end()) {
      order_.push_back(name);
      tools_.emplace(name, Entry{std::move(tool), std::move(handler)});
    } else {
      it->second = Entry{std::move(tool), std::move(handler)};
    }
  }
  ToolsChanged();
}

void Server::DeleteTools(std::span<const std::string> names) {
  {
    std::unique_lock lk(mu_);
    for (const std::string& n : names) {
      // erase returns 0 for a name that is unknown or repeated in the span, and order_ then needs
      // no change.
      if (tools_.erase(n) == 0) continue;
      std::erase(order_, n);
    }
  }
  ToolsChanged();
}

std::vector<Tool> Server::Tools() const {
  std::shared_lock lk(mu_);
  std::vector<Tool> out;
  out.reserve(order_.size());
  for (const std::string& n : order_) out.push_back(tools_.find(n)->second.tool);
  return out;
}

void Server::AddToolFilter(ToolFilter filter) {
  std::unique_lock lk(mu_);
  filters_.push_back(std::move(filter));
}

void Server::UseToolMiddleware(ToolMiddleware middleware) {
  std::unique_lock lk(mu_);
  middleware_.push_back(std::move(middleware));
}

void Server::OnRegisterSession(SessionHook hook) {
  std::unique_lock lk(mu_);
  onRegister_.push_back(std::move(hook));
}

void Server::OnAdmitSession(SessionAdmission hook) {
  std::unique_lock lk(mu_);
  onAdmit_.push_back(std::move(hook));
}

void Server::OnUnregisterSession(SessionHook hook) {
  std::unique_lock lk(mu_);
  onUnregister_.push_back(std::move(hook));
}

base::Status Server::RegisterSession(const base::Context& ctx, std::shared_ptr<ClientSession> session) {
  {
    std::unique_lock lk(sessionsMu_);
    // The id is claimed before any hook runs, so of two concurrent registrations under one id only
    // the first goes on; try_emplace leaves the earlier session in place. FindSession can already
    // return the new session while the admissions run.
    auto [it, inserted] = sessions_.try_emplace(session->SessionId(), session);
    if (!inserted) {
      return base::FailKind(base::ErrorKind::AlreadyExists, "session {} is already registered", session->SessionId());
    }
  }
  std::vector<SessionAdmission> admissions;
  std::vector<SessionHook> hooks;
  {
    std::shared_lock lk(mu_);
    admissions = onAdmit_;
    hooks = onRegister_;
  }
  for (const auto& admit : admissions) {
    if (auto st = admit(ctx, session); !st) {
      std::unique_lock lk(sessionsMu_);
      // The lock was free during the admissions, so the id may have been unregistered and claimed
      // anew by now. Comparing the pointers keeps a refusal from removing someone else's session.
      if (auto it = sessions_.find(session->SessionId()); it != sessions_.end() && it->second == session)
        sessions_.erase(it);
      return st;
    }
  }
  for (const auto& h : hooks) h(ctx, session);
  return base::Ok();
}

void Server::UnregisterSession(const base::Context& ctx, std::string_view sessionId) {
  std::shared_ptr<ClientSession> session;
  {
    std::unique_lock lk(sessionsMu_);
    auto it = sessions_.find(sessionId);
    if (it == sessions_.end()) return;
    // Taking the entry out under the lock lets only one of several concurrent callers reach the
    // hooks and End. The hooks run first and so get the session before this call ends it.
    session = std::move(it->second);
    sessions_.erase(it);
  }
  std::vector<SessionHook> hooks;
  {
    std::shared_lock lk(mu_);
    hooks = onUnregister_;
  }
  for (const auto& h : hooks) h(ctx, session);
  session->End();
}

std::shared_ptr<ClientSession> Server::FindSession(std::string_view sessionId) const {
  std::shared_lock lk(sessionsMu_);
  auto it = sessions_.find(sessionId);
  return it == sessions_.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<ClientSession>> Server::Sessions() const {
  std::shared_lock lk(sessionsMu_);
  std::vector<std::shared_ptr<ClientSession>> out;
  out.reserve(sessions_.size());
  for (const auto& [id, s] : sessions_) out.push_back(s);
  return out;
}

std::optional<Message> Server::HandleMessage(const base::Context& ctx, std::string_view raw) {
  auto decoded = DecodeMessage(raw, limits_);
  // The error side is itself a reply, so text that cannot be decoded still gets an answer.
  if (!decoded) return Message(std::move(decoded.error()));
  return HandleMessage(ctx, *decoded);
}

std::optional<Message> Server::HandleMessage(const base::Context& ctx, const Message& msg) {
  std::shared_ptr<ClientSession> session = SessionFromContext(ctx);
  if (const auto* req = std::get_if<Request>(&msg)) return HandleRequest(ctx, *req, session);
  if (const auto* n = std::get_if<Notification>(&msg)) HandleNotification(*n, session);
  // Replies from the client answer requests this server does not send; nothing to do.
  return std::nullopt;
}

Message Server::HandleRequest(const base::Context& ctx, const Request& req,
                              const std::shared_ptr<ClientSession>& session) {
  if (req.method == kMethodInitialize) return Initialize(req, session);
  if (req.method == kMethodPing) return Response{req.id, json::object()};
  if (req.method == kMethodToolsList) return ListTools(ctx, req);
  if (req.method == kMethodToolsCall) {
    // The call may be cancelled by the client's notifications/cancelled or by the end of its
    // session, besides the caller's own context.
    auto [callCtx, cancel] = base::WithCancel(ctx);
    base::DoneRegistration sessionReg;
    // Calls are tracked by the typed key, the same one HandleNotification builds from requestId:
    // cancelling the number 7 looks for n:7 and leaves a call with the string id "7" alone.
    std::string key = req.id.Key();
    if (session) {
      sessionReg = session->Context().OnDone(cancel);
      session->TrackCall(key, cancel);
    }
    callCtx = WithRequestInfo(callCtx, RequestInfo{req.id, req.method});
    // Runs the handler on this thread. CallTool turns what the handler throws into an error reply,
    // so such a failure still reaches the clean-up below.
    Message reply = CallTool(callCtx, req);
    if (session) session->UntrackCall(key);
    cancel();
    return reply;
  }
  return MakeError(req.id, kMethodNotFound, fmt::format("Method not found: {}", req.method));
}

void Server::HandleNotification(const Notification& n, const std::shared_ptr<ClientSession>& session) {
  // Both notifications handled here only change session state, so without a session there is
  // nothing to do. Other methods are ignored, as a notification gets no reply.
  if (!session) return;
  if (n.method == kMethodInitialized) {
    session->RecordInitialized();
  } else if (auto rid = CancelledRequest(n)) {
    session->CancelCall(rid->Key());
  }
}

// Gives nullopt for another method, params that are no object, a missing requestId or one of a
// type ids may not have, so a malformed cancellation has no effect.
std::optional<RequestId> CancelledRequest(const Notification& n) {
  if (n.method != kMethodCancelled || !n.params || !n.params->is_object()) return std::nullopt;
  const json::value* id = n.params->get_object().if_contains("requestId");
  if (!id) return std::nullopt;
  return RequestId::FromJson(*id);
}

Message Server::Initialize(const Request& req, const std::shared_ptr<ClientSession>& session) {
  // Missing or non-object params read as an empty object. With a static one, params can bind by
  // reference to either branch without a copy.
  static const json::object kEmpty;
  const json::object& params = req.params && req.params->is_object() ? req.params->get_object() : kEmpty;
  std::string_view asked = StringMember(params, "protocolVersion");
  // Answer with the client's version when we speak it, else with our newest and let the
  // client decide whether it can go on.
  std::string version(IsSupportedProtocolVersion(asked) ? asked : kLatestProtocolVersion);

  // The session records the version chosen above, not the one asked for. Absent or wrongly typed
  // client details stay empty and do not fail the handshake.
  if (session) {
    Implementation client;
    json::object caps;
    if (const json::value* ci = params.if_contains("clientInfo"); ci && ci->is_object()) {
      client.name = StringMember(ci->get_object(), "name");
      client.version = StringMember(ci->get_object(), "version");
    }
    if (const json::value* c = params.if_contains("capabilities"); c && c->is_object()) caps = c->get_object();
    session->RecordInitialize(version, std::move(client), std::move(caps));
  }

  json::object tools;
  tools["listChanged"] = options_.toolsListChanged;
  json::object caps;
  caps["tools"] = std::move(tools);
  json::object result;
  result["protocolVersion"] = version;
  result["capabilities"] = std::move(caps);
  result["serverInfo"] = info_.ToJson();
  if (!options_.instructions.empty()) result["instructions"] = options_.instructions;
  return Response{req.id, std::move(result)};
}

Message Server::ListTools(const base::Context& ctx, const Request& req) {
  std::vector<Tool> tools;
  std::vector<ToolFilter> filters;
  {
    // Tools and filters are copied under one lock, so they belong to the same moment. Each filter
    // then receives the list the one before it returned.
    std::shared_lock lk(mu_);
    tools.reserve(order_.size());
    for (const std::string& n : order_) tools.push_back(tools_.find(n)->second.tool);
    filters = filters_;
  }
  try {
    for (const auto& f : filters) tools = f(ctx, std::move(tools));
  } catch (const std::exception& e) {
    return MakeError(req.id, kInternalError, fmt::format("tool filter failed: {}", e.what()));
  }

  // The cursor names the first tool of the page it asks for.
  std::size_t start = 0;
  if (req.params && req.params->is_object()) {
    if (const json::value* c = req.params->get_object().if_contains("cursor"); c && !c->is_null()) {
      if (!c->is_string()) return MakeError(req.id, kInvalidParams, "Invalid params: cursor must be a string");
      std::string_view cursor = c->get_string();
      // Searched in the filtered list, so a cursor naming a tool that has since been deleted or
      // filtered out is answered with an error, not with a page from some other position.
      auto it = std::find_if(tools.begin(), tools.end(), [&](const Tool& t) { return t.Name() == cursor; });
      if (it == tools.end()) return MakeError(req.id, kInvalidParams, "Invalid params: invalid cursor");
      start = static_cast<std::size_t>(it - tools.begin());
    }
  }
  std::size_t end = tools.size();
  // start is 0 or a valid index, so the subtraction cannot wrap. With 5 tools and a page size of
  // 2, the pages cover 0-1, 2-3 and 4: at start 4 only one tool is left, end stays 5 and no
  // nextCursor is sent. A page size of 0 returns everything from start on.
  if (options_.toolsPageSize > 0 && tools.size() - start > options_.toolsPageSize) end = start + options_.toolsPageSize;

  json::array list;
  list.reserve(end - start);
  for (std::size_t i = start; i < end; ++i) list.emplace_back(tools[i].Json());
  json::object result;
  result["tools"] = std::move(list);
  if (end < tools.size()) result["nextCursor"] = tools[end].Name();
  return Response{req.id, std::move(result)};
}

Message Server::CallTool(const base::Context& ctx, const Request& req) {
  auto call = CallToolRequest::FromParams(req.params ? &*req.params : nullptr);
  if (!call) return MakeError(req.id, kInvalidParams, fmt::format("Invalid params: {}", call.error().Message()));

  ToolHandler handler;
  std::vector<ToolMiddleware> middleware;
  {
    std::shared_lock lk(mu_);
    auto it = tools_.find(call->Name());
    // An unknown tool is refused before any middleware sees the call.
    if (it == tools_.end()) {
      return MakeError(req.id, kInvalidParams, fmt::format("tool '{}' not found", call->Name()));
    }
    // Working on copies means that deleting or replacing the tool during the call does not affect
    // the handler being run.
    handler = it->second.handler;
    middleware = middleware_;
  }
  // Wrapped from last to first so that the middleware added first is outermost: with A then B
  // registered, the loop builds B(handler), then A(B(handler)), and A sees the call first.
  for (auto it = middleware.rbegin(); it != middleware.rend(); ++it) handler = (*it)(std::move(handler));

  // Stays the result when handler is empty and therefore not called.
  base::Result<CallToolResult> result = base::Fail("tool handler returned nothing");
  try {
    if (handler) result = handler(ctx, *call);
  } catch (const std::exception& e) {
    result = base::Fail(e.what(), base::ErrorKind::Internal);
  } catch (...) {
    result = base::Fail("tool handler failed", base::ErrorKind::Internal);
  }
  if (!result) {
    // A call its program's stop cut short says so, not merely that its context ended.
    if (ctx.Done()) {
      if (auto stopping = base::StopReason(ctx)) return MakeError(req.id, kInternalError, *stopping);
    }
    return MakeError(req.id, kInternalError, result.error().Message());
  }
  return Response{req.id, std::move(result->MutableJson())};
}

bool Server::SendNotificationToClient(const base::Context& ctx, std::string_view method, json::object params) {
  Message n = Notification{std::string(method), json::value(std::move(params))};
  // The notifier of the request being served goes first, so the notification can travel with that
  // request's reply. If there is none or it returns false, the session gets the message; without a
  // session either, the result is false.
  if (const ReplyNotifier* notify = ReplyNotifierFromContext(ctx); notify && *notify) {
    if ((*notify)(n)) return true;
  }
  if (auto session = SessionFromContext(ctx)) return session->Deliver(n);
  return false;
}

std::size_t Server::SendNotificationToAll(std::string_view method, json::object params) {
  Message n = Notification{std::string(method), json::value(std::move(params))};
  std::size_t delivered = 0;
  // Sessions returns shared pointers copied under the lock, so a session unregistered during the
  // loop stays alive until the loop is done with it.
  for (const auto& s : Sessions()) {
    if (s->Initialized() && s->Deliver(n)) ++delivered;
  }
  return delivered;
}

void Server::ToolsChanged() {
  // The same option is announced as listChanged in Initialize, so clients told not to expect this
  // notification are not sent it.
  if (!options_.toolsListChanged) return;
  SendNotificationToAll(kMethodToolsListChanged);
}

}  // namespace corvd::mcp
