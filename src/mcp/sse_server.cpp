#include "mcp/sse_server.hpp"

#include <fmt/format.h>

#include <deque>
#include <optional>
#include <utility>
#include <variant>

#include "base/uuid.hpp"
#include "http/sse.hpp"
#include "mcp/handler_place.hpp"
#include "mcp/signal.hpp"
#include "mcp/stream_outbox.hpp"
#include "mcp/types.hpp"

namespace corvd::mcp {

// One open event stream: everything for the client waits in its outbox until the stream's
// handler writes it.
class SSEServer::Session : public ClientSession {
 public:
  explicit Session(std::string id) : ClientSession(std::move(id)) {}

  bool Deliver(const Message& m) override {
    {
      std::lock_guard lk(sig_->mu);
      if (Ended() || closed_) return false;
      if (!outbox_.Push(EncodeMessage(m))) return false;
    }
    sig_->cv.notify_all();
    return true;
  }

  void Close() {
    {
      std::lock_guard lk(sig_->mu);
      closed_ = true;
    }
    sig_->cv.notify_all();
  }

  // Messages to write; empty after timeout or once ctx or the session ended.
  std::deque<std::string> Wait(const base::Context& ctx, std::chrono::milliseconds timeout) {
    auto wake = [sig = sig_] { sig->Notify(); };
    auto r1 = ctx.OnDone(wake);
    auto r2 = Context().OnDone(wake);
    std::unique_lock lk(sig_->mu);
    auto ready = [&] { return !outbox_.Empty() || ctx.Done() || Ended() || closed_; };
    if (timeout.count() > 0) {
      sig_->cv.wait_for(lk, timeout, ready);
    } else {
      sig_->cv.wait(lk, ready);
    }
    return outbox_.TakeAll();
  }

  // The context requests of this session are handled under (values of the stream's request).
  base::Context handlerCtx = base::Context::Background();
  // Guarded by the server's lock: why the session is not served (its posts are answered with it).
  std::optional<ErrorObject> refusal;

  // Guarded by the server's lock: the posted messages not yet handled, their size, how many
  // handlers work through them, and how many calls wait for a decision without a place.
  std::deque<std::pair<Message, std::size_t>> inbox;  // with the size of its post
  std::size_t inboxBytes = 0;
  std::size_t handlers = 0;
  std::size_t parked = 0;

 private:
  std::shared_ptr<Signal> sig_ = NewSignal();  // guards outbox_ and closed_
  StreamOutbox outbox_;
  bool closed_ = false;
};

void ServeEndpointOnly(http::ResponseWriter& w, http::Request& req, std::string_view endpoint,
                       std::chrono::milliseconds hold, std::chrono::milliseconds keepAlive) {
  auto slot = req.BeginStream(w);
  if (!slot) return;
  http::SSEWriter sse(w);
  const auto until = base::Context::Clock::now() + hold;
  bool ok = sse.Start() && sse.Send("endpoint", endpoint);
  while (ok) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - base::Context::Clock::now());
    if (left.count() <= 0) return;
    if (req.Context().WaitFor(keepAlive.count() > 0 ? std::min(left, keepAlive) : left)) return;
    if (keepAlive.count() > 0 && base::Context::Clock::now() < until) ok = static_cast<bool>(sse.Comment("ping"));
  }
}

SSEServer::SSEServer(Server& server, SSEServerOptions options) : server_(server), options_(std::move(options)) {}

SSEServer::~SSEServer() {
  CloseAll();
  {
    std::unique_lock lk(mu_);
    idle_.wait(lk, [&] { return pending_ == 0; });
  }
  (void)handlers_.Wait(std::chrono::seconds(5));
}

std::string SSEServer::MessageEndpoint(std::string_view sessionId) const {
  return fmt::format("{}{}?sessionId={}", options_.basePath, options_.messagePath, sessionId);
}

std::size_t SSEServer::SessionCount() const {
  std::lock_guard lk(mu_);
  return sessions_.size();
}

void SSEServer::CloseAll() {
  std::map<std::string, std::shared_ptr<Session>, std::less<>> all;
  {
    std::lock_guard lk(mu_);
    all = sessions_;
  }
  for (auto& [id, s] : all) {
    s->Close();
    s->End();
  }
}

std::size_t SSEServer::Pending() const {
  std::lock_guard lk(mu_);
  return pending_;
}

void SSEServer::Mount(http::Router& router) {
  router.Get(options_.basePath + options_.ssePath,
             [this](http::ResponseWriter& w, http::Request& r) { ServeSSE(w, r); });
  router.Post(options_.basePath + options_.messagePath,
              [this](http::ResponseWriter& w, http::Request& r) { ServeMessage(w, r); },
              {.maxBodyBytes = options_.maxBodyBytes, .readsOwnBody = true});
}

http::Handler SSEServer::Handler() {
  return [this](http::ResponseWriter& w, http::Request& req) {
    if (req.path == options_.basePath + options_.ssePath && req.method == "GET") return ServeSSE(w, req);
    if (req.path == options_.basePath + options_.messagePath && req.method == "POST") return ServeMessage(w, req);
    w.Header().Set("Content-Type", "text/plain; charset=utf-8");
    w.WriteHeader(404);
    (void)w.Write("404 page not found\n");
  };
}

void SSEServer::ServeSSE(http::ResponseWriter& w, http::Request& req) {
  Serve(w, req, std::nullopt);
}

void SSEServer::ServeRefusal(http::ResponseWriter& w, http::Request& req, ErrorObject refusal) {
  Serve(w, req, std::move(refusal));
}

void SSEServer::Serve(http::ResponseWriter& w, http::Request& req, std::optional<ErrorObject> refusal) {
  // A stream holds a worker for as long as it is open: the server caps them per caller.
  auto slot = req.BeginStream(w);
  if (!slot) return;
  auto session = std::make_shared<Session>(base::NewUUIDv4());
  base::Context reqCtx = options_.contextFunc ? options_.contextFunc(req.Context(), req) : req.Context();
  // Calls of the session end with the session, not with the POST that carried them.
  base::Context values =
      options_.contextFunc ? options_.contextFunc(base::Context::Background(), req) : base::Context::Background();
  session->handlerCtx = values;
  session->refusal = std::move(refusal);
  const bool admitted = !session->refusal;
  {
    std::lock_guard lk(mu_);
    sessions_[session->SessionId()] = session;
  }
  bool registered = false;
  if (admitted) {
    auto st = server_.RegisterSession(reqCtx, session);
    registered = static_cast<bool>(st);
    if (!st) {
      std::lock_guard lk(mu_);
      session->refusal = ErrorObject{kInternalError, st.error().Message(), std::nullopt};
    }
  }

  http::SSEWriter sse(w);
  if (registered) {
    Stream(sse, *session, req.Context(), std::nullopt);
  } else {
    // The stream opens all the same: an event-stream client reads nothing of a reply but its
    // status, so the refusal's reason reaches it as the answer to its first post.
    Stream(sse, *session, req.Context(), base::Context::Clock::now() + options_.refusalHold);
  }

  session->Close();
  {
    std::lock_guard lk(mu_);
    sessions_.erase(session->SessionId());
  }
  if (registered) server_.UnregisterSession(reqCtx, session->SessionId());
}

void SSEServer::Stream(http::SSEWriter& sse, Session& session, const base::Context& ctx,
                       std::optional<base::Context::Clock::time_point> until) {
  bool ok = sse.Start() && sse.Send("endpoint", MessageEndpoint(session.SessionId()));
  while (ok && !ctx.Done() && !session.Ended()) {
    auto wait = options_.keepAliveInterval;
    if (until) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*until - base::Context::Clock::now());
      if (left.count() <= 0) break;
      if (wait.count() <= 0 || left < wait) wait = left;
    }
    auto out = session.Wait(ctx, wait);
    if (ctx.Done() || session.Ended()) break;
    if (out.empty()) {
      if (options_.keepAliveInterval.count() > 0 && (!until || base::Context::Clock::now() < *until))
        ok = static_cast<bool>(sse.Comment("ping"));
      continue;
    }
    for (const std::string& m : out) {
      ok = static_cast<bool>(sse.Send("message", m));
      if (!ok) break;
    }
  }
}

std::optional<base::Context> SSEServer::SessionContext(std::string_view sessionId) const {
  std::lock_guard lk(mu_);
  auto it = sessions_.find(sessionId);
  if (it == sessions_.end() || it->second->Ended()) return std::nullopt;
  return it->second->handlerCtx;
}

void SSEServer::ServeMessage(http::ResponseWriter& w, http::Request& req) {
  std::string id = req.QueryValue("sessionId");
  if (id.empty()) {
    WriteJSONRPCError(w, 400, -32000, "Bad Request: missing sessionId");
    return;
  }
  std::shared_ptr<Session> session;
  std::optional<ErrorObject> refusal;
  {
    std::lock_guard lk(mu_);
    auto it = sessions_.find(id);
    if (it != sessions_.end()) {
      session = it->second;
      refusal = session->refusal;
    }
  }
  if (!session || session->Ended()) {
    WriteJSONRPCError(w, 404, -32001, "Session not found");
    return;
  }
  if (!LoadBodyOrAnswer(req, w, options_.maxBodyBytes)) return;
  auto decoded = DecodeMessage(req.Body(), server_.Limits());
  if (!decoded) {
    WriteJSONMessage(w, 400, decoded.error());
    return;
  }
  if (refusal) {
    const auto* asked = std::get_if<Request>(&*decoded);
    WriteJSONMessage(w, 503, ErrorResponse{asked ? asked->id : RequestId(), std::move(*refusal)});
    return;
  }
  // A cancellation, or the client's answer to a request of ours, may be what frees the calls
  // that hold the session's places, and a ping asks whether the session lives: each is handled
  // at once, never queued behind them.
  const auto* note = std::get_if<Notification>(&*decoded);
  const auto* request = std::get_if<Request>(&*decoded);
  if ((note && note->method == kMethodCancelled) || (request && request->method == kMethodPing) ||
      std::holds_alternative<Response>(*decoded) || std::holds_alternative<ErrorResponse>(*decoded)) {
    // A call still waiting for a place leaves the queue and never runs; one already taken up
    // is cancelled where it runs.
    if (note) {
      if (auto cancelled = CancelledRequest(*note)) DropQueued(*session, *cancelled);
    }
    Run(session, *decoded, WithSession(session->handlerCtx, session));
    w.WriteHeader(202);
    (void)w.Write("Accepted");
    return;
  }
  const std::size_t size = req.Body().size();
  bool startHandler = false;
  {
    std::lock_guard lk(mu_);
    if (session->Ended()) {
      WriteJSONRPCError(w, 404, -32001, "Session not found");
      return;
    }
    // A full backlog is told so at once: a post held until there is room would hold an HTTP
    // worker for as long as the session's calls run.
    if (session->inbox.size() >= options_.maxQueuedPerSession ||
        (!session->inbox.empty() && session->inboxBytes + size > options_.maxQueuedBytesPerSession)) {
      w.Header().Set("Retry-After", std::to_string(options_.retryAfter.count()));
      WriteJSONRPCError(w, 429, -32000, "Too Many Requests: the session's message queue is full");
      return;
    }
    session->inbox.emplace_back(std::move(*decoded), size);
    session->inboxBytes += size;
    ++pending_;
    if (session->handlers < options_.maxRunningPerSession) {
      ++session->handlers;
      startHandler = true;
    }
  }
  if (startHandler) StartDrain(session);
  // The answer travels on the stream; the POST is acknowledged once queued.
  w.WriteHeader(202);
  (void)w.Write("Accepted");
}

void SSEServer::DropQueued(Session& session, const RequestId& id) {
  std::lock_guard lk(mu_);
  std::erase_if(session.inbox, [&](const std::pair<Message, std::size_t>& queued) {
    const auto* r = std::get_if<Request>(&queued.first);
    if (!r || !(r->id == id)) return false;
    session.inboxBytes -= queued.second;
    --pending_;
    return true;
  });
  idle_.notify_all();
}

void SSEServer::StartDrain(const std::shared_ptr<Session>& session) {
  if (handlers_.Go([this, session] { Drain(session); })) return;
  // Shutting down: the messages are dropped with the session.
  std::lock_guard lk(mu_);
  --session->handlers;
  pending_ -= session->inbox.size();
  session->inbox.clear();
  session->inboxBytes = 0;
  idle_.notify_all();
}

bool SSEServer::GiveUpPlace(const std::shared_ptr<Session>& session, PlaceState& place) {
  bool startHandler = false;
  {
    std::lock_guard lk(mu_);
    if (place != PlaceState::Held) return place == PlaceState::Released;
    if (session->parked >= options_.maxParkedPerSession) return false;
    place = PlaceState::Released;
    ++session->parked;
    --session->handlers;
    if (!session->inbox.empty() && session->handlers < options_.maxRunningPerSession) {
      ++session->handlers;
      startHandler = true;
    }
  }
  if (startHandler) StartDrain(session);
  return true;
}

void SSEServer::Drain(const std::shared_ptr<Session>& session) {
  const base::Context ctx = WithSession(session->handlerCtx, session);
  for (;;) {
    std::optional<Message> msg;
    // Read and written under the server's lock only.
    auto place = std::make_shared<PlaceState>(PlaceState::Held);
    const base::Context placed = WithHandlerPlace(ctx, [this, session, place] { return GiveUpPlace(session, *place); });
    auto [callCtx, cancel] = base::WithCancel(placed);
    std::string tracked;
    {
      std::lock_guard lk(mu_);
      if (session->Ended()) {
        // Nobody is left to answer: what still waits is dropped.
        pending_ -= session->inbox.size();
        session->inbox.clear();
        session->inboxBytes = 0;
      }
      if (session->inbox.empty()) {
        --session->handlers;
        idle_.notify_all();
        return;
      }
      auto& [front, bytes] = session->inbox.front();
      msg = std::move(front);
      session->inboxBytes -= bytes;
      session->inbox.pop_front();
      // Out of the queue, not yet running: a cancellation now reaches the call through its
      // session, as it will once the call runs.
      if (const auto* r = std::get_if<Request>(&*msg)) {
        tracked = r->id.Key();
        session->TrackCall(tracked, cancel);
      }
    }
    if (!callCtx.Done()) Run(session, *msg, callCtx);
    if (!tracked.empty()) session->UntrackCall(tracked);
    cancel();
    std::lock_guard lk(mu_);
    --pending_;
    idle_.notify_all();
    if (std::exchange(*place, PlaceState::Done) == PlaceState::Released) {
      // Its place went to another handler while it waited: this thread's work is done.
      --session->parked;
      return;
    }
  }
}

void SSEServer::Run(const std::shared_ptr<Session>& session, const Message& msg, const base::Context& ctx) {
  // Cancelled when the session's stream closes.
  auto [callCtx, cancel] = base::WithCancel(ctx);
  auto reg = session->Context().OnDone(cancel);
  if (auto reply = server_.HandleMessage(callCtx, msg)) session->Deliver(*reply);
  reg.Release();
  cancel();
}

}  // namespace corvd::mcp
