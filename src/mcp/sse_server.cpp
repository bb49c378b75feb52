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
  // A stream holds a worker for as long as it is open: the server caps them per caller.
  auto slot = req.BeginStream(w);
  if (!slot) return;
  auto session = std::make_shared<Session>(base::NewUUIDv4());
  base::Context reqCtx = options_.contextFunc ? options_.contextFunc(req.Context(), req) : req.Context();
  // Calls of the session end with the session, not with the POST that carried them.
  base::Context values =
      options_.contextFunc ? options_.contextFunc(base::Context::Background(), req) : base::Context::Background();
  session->handlerCtx = values;
  {
    std::lock_guard lk(mu_);
    sessions_[session->SessionId()] = session;
  }
  if (auto st = server_.RegisterSession(reqCtx, session); !st) {
    {
      std::lock_guard lk(mu_);
      sessions_.erase(session->SessionId());
    }
    w.Header().Set("Content-Type", "text/plain; charset=utf-8");
    w.WriteHeader(500);
    (void)w.Write(st.error().Message() + "\n");
    return;
  }

  http::SSEWriter sse(w);
  bool ok = sse.Start() && sse.Send("endpoint", MessageEndpoint(session->SessionId()));
  const base::Context& ctx = req.Context();
  while (ok && !ctx.Done() && !session->Ended()) {
    auto out = session->Wait(ctx, options_.keepAliveInterval);
    if (ctx.Done() || session->Ended()) break;
    if (out.empty()) {
      if (options_.keepAliveInterval.count() > 0) ok = static_cast<bool>(sse.Comment("ping"));
      continue;
    }
    for (const std::string& m : out) {
      ok = static_cast<bool>(sse.Send("message", m));
      if (!ok) break;
    }
  }

  session->Close();
  {
    std::lock_guard lk(mu_);
    sessions_.erase(session->SessionId());
  }
  server_.UnregisterSession(reqCtx, session->SessionId());
}

void SSEServer::ServeMessage(http::ResponseWriter& w, http::Request& req) {
  std::string id = req.QueryValue("sessionId");
  if (id.empty()) {
    WriteJSONRPCError(w, 400, -32000, "Bad Request: missing sessionId");
    return;
  }
  std::shared_ptr<Session> session;
  {
    std::lock_guard lk(mu_);
    auto it = sessions_.find(id);
    if (it != sessions_.end()) session = it->second;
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
  // A cancellation, or the client's answer to a request of ours, may be what frees the calls
  // that hold the session's places, and a ping asks whether the session lives: each is handled
  // at once, never queued behind them.
  const auto* note = std::get_if<Notification>(&*decoded);
  const auto* request = std::get_if<Request>(&*decoded);
  if ((note && note->method == kMethodCancelled) || (request && request->method == kMethodPing) ||
      std::holds_alternative<Response>(*decoded) || std::holds_alternative<ErrorResponse>(*decoded)) {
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
    }
    // Read and written under the server's lock only.
    auto place = std::make_shared<PlaceState>(PlaceState::Held);
    const base::Context placed = WithHandlerPlace(ctx, [this, session, place] { return GiveUpPlace(session, *place); });
    Run(session, *msg, placed);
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
