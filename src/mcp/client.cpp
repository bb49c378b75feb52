/*
 * Matches JSON-RPC replies to the calls that wait for them. CallRaw enters a Pending under the
 * request's id, sends the request and sleeps until Dispatch stores a reply, FailAll stores a
 * failure or the context ends. Answers to server requests and cancellation notices go through the
 * outbox to a worker thread instead. pendingMu_ guards the table and closedWith_, while each
 * Pending has a mutex of its own; the two are taken one after the other, not nested.
 */
#include "mcp/client.hpp"

#include <fmt/format.h>

#include <set>

#include "base/log.hpp"

namespace corvd::mcp {

namespace json = boost::json;

namespace {
constexpr auto kOutboxSendTimeout = std::chrono::seconds(10);
// Bounds ListAllTools against a server that makes up a new cursor for each page, which the check
// for repeated cursors cannot notice.
constexpr std::size_t kMaxToolPages = 10000;

base::Error FromRpcError(const ErrorObject& e) {
  return base::Error(e.message, KindForCode(e.code));
}
}  // namespace

Client::Client(std::unique_ptr<ClientTransport> transport) : transport_(std::move(transport)) {
  // Started in the body, when all members exist, because the loop uses the outbox, its mutex and
  // the transport.
  worker_ = std::jthread([this](std::stop_token st) { WorkerLoop(st); });
}

Client::~Client() {
  (void)Close();
  // The transport goes first: a handler it still calls while ending finds this client whole.
  transport_.reset();
}

base::Status Client::Start(const base::Context& ctx) {
  // Holding the lock across the whole start lets concurrent first calls open the transport once. A
  // failed start leaves started_ false, so a later call may try again.
  std::lock_guard lk(startMu_);
  if (closed_) return base::Fail("mcp client: closed", base::ErrorKind::Unavailable);
  if (started_) return base::Ok();
  TransportHandlers h;
  h.onMessage = [this](Message m) { Dispatch(std::move(m)); };
  h.onClose = [this](const base::Error& e) { TransportClosed(e); };
  if (auto st = transport_->Start(ctx, std::move(h)); !st) return st;
  started_ = true;
  return base::Ok();
}

base::Result<InitializeResult> Client::Initialize(const base::Context& ctx, const Implementation& clientInfo,
                                                  std::string_view protocolVersion, json::object capabilities) {
  if (auto st = Start(ctx); !st) return std::unexpected(st.error());
  json::object params;
  params["protocolVersion"] = protocolVersion;
  params["capabilities"] = std::move(capabilities);
  params["clientInfo"] = clientInfo.ToJson();
  auto result = Call(ctx, kMethodInitialize, json::value(std::move(params)));
  if (!result) return std::unexpected(result.error());
  if (!result->is_object()) return base::Fail("initialize result is not an object", base::ErrorKind::InvalidArgument);
  InitializeResult init(result->get_object());
  if (!IsSupportedProtocolVersion(init.ProtocolVersion())) {
    return base::FailKind(base::ErrorKind::InvalidArgument, "unsupported protocol version: {}",
                          std::string(init.ProtocolVersion()));
  }
  {
    // hooksMu_ guards serverInit_ as well as the hooks; ServerInitialize may read it from another
    // thread.
    std::lock_guard lk(hooksMu_);
    serverInit_ = init;
  }
  // The transport learns the agreed version before the initialized notification is sent through
  // it.
  transport_->OnInitialized(std::string(init.ProtocolVersion()));
  if (auto st = Notify(ctx, kMethodInitialized); !st) return base::WrapFail("notifications/initialized", st.error());
  return init;
}

base::Result<ListToolsResult> Client::ListTools(const base::Context& ctx, std::string_view cursor) {
  std::optional<json::value> params;
  if (!cursor.empty()) params = json::object{{"cursor", cursor}};
  auto result = Call(ctx, kMethodToolsList, std::move(params));
  if (!result) return std::unexpected(result.error());
  if (!result->is_object()) return base::Fail("tools/list result is not an object", base::ErrorKind::InvalidArgument);
  ListToolsResult out;
  // The whole result is kept beside the parsed tools. One tool that cannot be parsed fails the
  // page, not just that entry.
  out.json = std::move(result->get_object());
  if (const json::value* tools = out.json.if_contains("tools")) {
    if (!tools->is_array())
      return base::Fail("tools/list result: tools is not an array", base::ErrorKind::InvalidArgument);
    for (const json::value& t : tools->get_array()) {
      auto tool = Tool::FromJson(t);
      if (!tool) return base::WrapFail("tools/list result", tool.error());
      out.tools.push_back(std::move(*tool));
    }
  }
  out.nextCursor = StringMember(out.json, "nextCursor");
  return out;
}

// An error on a later page discards the tools gathered so far. If the pages return the cursors a,
// b and then an empty one, three requests are made and all three pages are returned; a second a
// would end in an error.
base::Result<std::vector<Tool>> Client::ListAllTools(const base::Context& ctx) {
  std::vector<Tool> all;
  std::set<std::string> seen;
  std::string cursor;
  for (std::size_t page = 0; page < kMaxToolPages; ++page) {
    if (auto err = ctx.Err()) return std::unexpected(*err);
    auto res = ListTools(ctx, cursor);
    if (!res) return std::unexpected(res.error());
    for (Tool& t : res->tools) all.push_back(std::move(t));
    if (res->nextCursor.empty()) return all;
    // A server that hands out a cursor twice would keep us here for ever.
    if (!seen.insert(res->nextCursor).second) return base::Fail("tools/list: the server repeated a cursor");
    cursor = std::move(res->nextCursor);
  }
  return base::Fail("tools/list: too many pages");
}

base::Result<CallToolResult> Client::CallTool(const base::Context& ctx, const CallToolRequest& request) {
  auto result = Call(ctx, kMethodToolsCall, json::value(request.Json()));
  if (!result) return std::unexpected(result.error());
  return CallToolResult::FromJson(*result);
}

base::Status Client::Ping(const base::Context& ctx) {
  auto r = Call(ctx, kMethodPing);
  if (!r) return std::unexpected(r.error());
  return base::Ok();
}

base::Result<json::value> Client::Call(const base::Context& ctx, std::string_view method,
                                       std::optional<json::value> params) {
  auto reply = CallRaw(ctx, method, std::move(params));
  if (!reply) return std::unexpected(reply.error());
  if (auto* err = std::get_if<ErrorResponse>(&*reply)) return std::unexpected(FromRpcError(err->error));
  // Dispatch sorts out requests and notifications before it stores a reply, so what is not an
  // ErrorResponse is a Response here.
  return std::move(std::get<Response>(*reply).result);
}

base::Result<Message> Client::CallRaw(const base::Context& ctx, std::string_view method,
                                      std::optional<json::value> params) {
  // A quick check without the lock; Start repeats it under startMu_.
  if (!started_) {
    if (auto st = Start(ctx); !st) return std::unexpected(st.error());
  }
  // The atomic counter gives 1, 2, 3 and so on, so calls on different threads do not share a key
  // in pending_.
  RequestId id(nextId_.fetch_add(1));
  std::string key = id.Key();
  // Shared by this call, the table and the context callback, so it lives until the last of them
  // lets go.
  auto pending = std::make_shared<Pending>();
  {
    // The entry must exist before the send, as the reply can arrive on another thread before Send
    // returns. Testing closedWith_ under the same lock means a call either sees the closure or is
    // in the table when FailAll empties it.
    std::lock_guard lk(pendingMu_);
    if (closedWith_) return std::unexpected(*closedWith_);
    pending_.emplace(key, pending);
  }
  auto forget = [&] {
    std::lock_guard lk(pendingMu_);
    pending_.erase(key);
  };

  if (auto st = transport_->Send(ctx, Request{id, std::string(method), std::move(params)}); !st) {
    forget();
    // A send cut short by the caller reports the caller's reason. Transports that wait for the
    // reply inside the send (an HTTP reply stream, resumed or not) may have had the request
    // taken already, so the server hears that we stopped waiting.
    if (auto err = ctx.Err()) {
      if (method != kMethodInitialize) SendCancelled(id, *err);
      return std::unexpected(*err);
    }
    return std::unexpected(st.error());
  }

  // The predicate locks pending->mu itself, so that mutex must not be held during this call.
  const bool awaited = transport_->AwaitOnCaller(ctx, [&] {
    std::lock_guard lk(pending->mu);
    return pending->reply || pending->failure;
  });
  base::DoneRegistration reg;
  if (!awaited) {
    reg = ctx.OnDone([pending] {
      // Taking the mutex before notifying keeps the wake-up from falling between the waiter's test
      // of ctx.Done and its sleep, where it would be lost.
      std::lock_guard lk(pending->mu);
      pending->cv.notify_all();
    });
  }
  std::unique_lock lk(pending->mu);
  pending->cv.wait(lk, [&] { return pending->reply || pending->failure || ctx.Done(); });
  // A stored reply is tested first, so it is returned even when the context ended at the same
  // moment.
  if (pending->reply) return std::move(*pending->reply);
  if (pending->failure) return std::unexpected(*pending->failure);
  // Unlocked first so that forget does not take pendingMu_ while pending->mu is held. A reply that
  // comes after the entry is gone is logged by Dispatch as an unknown id and dropped.
  lk.unlock();
  forget();
  auto err = *ctx.Err();
  SendCancelled(id, err);
  return std::unexpected(err);
}

void Client::SendCancelled(const RequestId& id, const base::Error& why) {
  // Tell the server we no longer wait, so that it can stop the work.
  json::object cancel;
  cancel["requestId"] = id.Json();
  cancel["reason"] = why.Message();
  // Queued rather than sent here, because the caller's context is over; the worker sends it under
  // a new one.
  Enqueue(Notification{std::string(kMethodCancelled), json::value(std::move(cancel))});
}

base::Status Client::Notify(const base::Context& ctx, std::string_view method, std::optional<json::value> params) {
  if (closed_) return base::Fail("mcp client: closed", base::ErrorKind::Unavailable);
  return transport_->Send(ctx, Notification{std::string(method), std::move(params)});
}

void Client::OnNotification(NotificationHook hook) {
  std::lock_guard lk(hooksMu_);
  hooks_.push_back(std::move(hook));
}

InitializeResult Client::ServerInitialize() const {
  std::lock_guard lk(hooksMu_);
  return serverInit_;
}

void Client::Dispatch(Message m) {
  if (auto* req = std::get_if<Request>(&m)) {
    AnswerServerRequest(*req);
    return;
  }
  if (auto* n = std::get_if<Notification>(&m)) {
    std::vector<NotificationHook> hooks;
    {
      std::lock_guard lk(hooksMu_);
      // The hooks run on a copy, without the lock, so a hook may itself call OnNotification or
      // ServerInitialize without a deadlock.
      hooks = hooks_;
    }
    for (const auto& h : hooks) {
      // One hook's exception neither keeps the later hooks from running nor reaches the transport.
      try {
        h(*n);
      } catch (const std::exception& e) {
        base::log::Warnf("mcp client: notification hook for {} failed: {}", n->method, e.what());
      }
    }
    return;
  }
  const RequestId& id = MessageId(m);
  std::shared_ptr<Pending> p;
  {
    std::lock_guard lk(pendingMu_);
    auto it = pending_.find(id.Key());
    if (it == pending_.end()) {
      base::log::Debugf("mcp client: reply for unknown id {}", id.ToString());
      return;
    }
    // Taking the entry out under the lock lets one reply through per id; a second one with the
    // same id finds nothing.
    p = std::move(it->second);
    pending_.erase(it);
  }
  {
    std::lock_guard lk(p->mu);
    p->reply = std::move(m);
  }
  p->cv.notify_all();
}

void Client::AnswerServerRequest(const Request& req) {
  if (req.method == kMethodPing) {
    Enqueue(Response{req.id, json::object()});
    return;
  }
  Enqueue(MakeError(req.id, kMethodNotFound, fmt::format("Method not found: {}", req.method)));
}

// This fails the waiting calls and refuses new ones but does not set closed_; Close still has to
// run to end the worker and the transport.
void Client::TransportClosed(const base::Error& err) {
  FailAll(base::Error(fmt::format("mcp client: connection closed: {}", err.Message()), base::ErrorKind::Unavailable));
}

void Client::FailAll(const base::Error& err) {
  std::unordered_map<std::string, std::shared_ptr<Pending>> waiting;
  {
    std::lock_guard lk(pendingMu_);
    // The first reason stays: after a lost connection, new calls go on reporting that loss even
    // once Close has run.
    if (!closedWith_) closedWith_ = err;
    // Emptying the table in one step lets the waiters be woken without holding pendingMu_.
    waiting.swap(pending_);
  }
  for (auto& [key, p] : waiting) {
    {
      std::lock_guard lk(p->mu);
      p->failure = err;
    }
    p->cv.notify_all();
  }
}

base::Status Client::Close() {
  // The first caller does the work; a later one returns Ok at once, possibly while the first is
  // still closing.
  if (closed_.exchange(true)) return base::Ok();
  worker_.request_stop();
  outCv_.notify_all();
  // The worker is joined while the transport is still open, so messages already queued can go out.
  // The thread test keeps the worker from joining itself.
  if (worker_.joinable() && worker_.get_id() != std::this_thread::get_id()) worker_.join();
  base::Status st = base::Ok();
  if (started_) st = transport_->Close();
  FailAll(base::Error("mcp client: closed", base::ErrorKind::Unavailable));
  return st;
}

void Client::Enqueue(Message m) {
  {
    std::lock_guard lk(outMu_);
    outbox_.push_back(std::move(m));
  }
  outCv_.notify_one();
}

void Client::WorkerLoop(std::stop_token st) {
  for (;;) {
    Message m;
    {
      std::unique_lock lk(outMu_);
      // After a stop request this still returns true while messages are queued, so the loop ends
      // only once the outbox is empty. Two queued messages that each run to their deadline hold
      // Close for about 20 seconds.
      if (!outCv_.wait(lk, st, [&] { return !outbox_.empty(); })) return;
      m = std::move(outbox_.front());
      outbox_.pop_front();
    }
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kOutboxSendTimeout);
    // Nobody waits for these messages, so a failed send is logged and the message dropped, without
    // a retry.
    if (auto s = transport_->Send(ctx, m); !s) {
      base::log::Debugf("mcp client: could not send {}: {}", EncodeMessage(m), s.error().Message());
    }
    cancel();
  }
}

}  // namespace corvd::mcp
