/*
 * Routes each HTTP request by method: POST carries one message to server_, GET holds a session's
 * event stream open and DELETE ends a session. An initialize creates a Session, which enters
 * sessions_ only after server_ has answered and registered it; later requests find it through
 * Lookup. Messages outside a reply go through Session::Deliver into an outbox that the loop in Get
 * drains. Delete, Sweep and CloseAll take a session out of sessions_ first and unregister it
 * afterwards, without holding mu_, which guards that map. In stateless mode there is no map entry,
 * stream or sweeping.
 */
#include "mcp/streamable_server.hpp"

#include <fmt/format.h>

#include <atomic>
#include <deque>
#include <optional>

#include "base/log.hpp"
#include "base/uuid.hpp"
#include "http/sse.hpp"
#include "mcp/signal.hpp"
#include "mcp/stream_outbox.hpp"

namespace corvd::mcp {

using Clock = std::chrono::steady_clock;

// A client's session: the time of its last request, its requests in flight and its GET stream.
class StreamableHTTPServer::Session : public ClientSession {
 public:
  // Touch gives the session a start time; with lastActive_ left at zero it could look idle at
  // once.
  explicit Session(std::string id) : ClientSession(std::move(id)) { Touch(); }

  // The handler context of the request that opened it; set before the session is published.
  base::Context opener = base::Context::Background();

  // True means queued for the open GET stream, not sent. Without an open stream, after the
  // session's end or with a full outbox the message is refused and not kept for later.
  bool Deliver(const Message& m) override {
    {
      std::lock_guard lk(sig_->mu);
      if (!streamOpen_ || Ended()) return false;
      if (!outbox_.Push(EncodeMessage(m))) return false;
    }
    // Notified after the lock is released, so that the woken thread need not wait for it.
    sig_->cv.notify_all();
    return true;
  }

  // Stores the raw tick count, since the atomic holds a plain number; IdleFor turns it back into a
  // time point.
  void Touch() { lastActive_.store(Clock::now().time_since_epoch().count()); }
  void Begin() {
    ++inFlight_;
    Touch();
  }
  void Finish() {
    // The time is set before the count drops: once IdleFor sees no request in flight, it also sees
    // the time of this finish and not an older one.
    Touch();
    --inFlight_;
  }
  // Idle: no request in flight and none for at least limit.
  bool IdleFor(std::chrono::milliseconds limit) const {
    // Only Post counts requests in and out, so an open GET stream does not by itself keep a
    // session from being idle.
    if (inFlight_ > 0) return false;
    auto last = Clock::time_point(Clock::duration(lastActive_.load()));
    return Clock::now() - last >= limit;
  }

  // Claims the one GET stream of the session; false when one is open already.
  bool OpenStream() {
    std::lock_guard lk(sig_->mu);
    if (streamOpen_) return false;
    streamOpen_ = true;
    return true;
  }
  // Drops messages still waiting, so the next stream starts with an empty outbox.
  void CloseStream() {
    std::lock_guard lk(sig_->mu);
    streamOpen_ = false;
    outbox_.Clear();
  }
  // Waits for messages to send; empty on time-out or when ctx or the session ended.
  std::deque<std::string> WaitOutbox(const base::Context& ctx, std::chrono::milliseconds timeout) {
    // Captures the shared Signal rather than this, so the callback does not depend on the session
    // object.
    auto wake = [sig = sig_] { sig->Notify(); };
    auto r1 = ctx.OnDone(wake);
    auto r2 = Context().OnDone(wake);
    std::unique_lock lk(sig_->mu);
    // Tests for an end as well as for messages, so an end that came before the wait began is
    // noticed too.
    auto ready = [&] { return !outbox_.Empty() || ctx.Done() || Ended(); };
    // A timeout of zero or less means waiting without limit; that is how heartbeats are turned
    // off.
    if (timeout.count() > 0) {
      sig_->cv.wait_for(lk, timeout, ready);
    } else {
      sig_->cv.wait(lk, ready);
    }
    return outbox_.TakeAll();
  }

 private:
  std::atomic<Clock::rep> lastActive_{0};
  std::atomic<int> inFlight_{0};
  std::shared_ptr<Signal> sig_ = NewSignal();  // guards the stream state and outbox
  bool streamOpen_ = false;
  StreamOutbox outbox_;
};

namespace {

// A session for one stateless request: nothing reaches the client outside the reply.
class StatelessSession : public ClientSession {
 public:
  // The empty id is never looked up: Post neither registers this session nor puts it into
  // sessions_.
  StatelessSession() : ClientSession("") {}
  bool Deliver(const Message&) override { return false; }
};

// The answer to one POSTed request: plain JSON, or an SSE stream once the server sends
// something before the reply.
class PostReply {
 public:
  explicit PostReply(http::ResponseWriter& w) : w_(w) {}

  // The first call commits the answer to SSE, which cannot be undone since the headers are then
  // out. After a failed write, or once Finish has run, it returns false and writes nothing. The
  // lock keeps messages from different threads whole.
  bool Notify(const Message& m) {
    std::lock_guard lk(mu_);
    if (finished_ || broken_) return false;
    if (!sse_) {
      sse_.emplace(w_);
      if (!sse_->Start()) {
        broken_ = true;
        return false;
      }
    }
    if (!sse_->Send("message", EncodeMessage(m))) broken_ = true;
    return !broken_;
  }

  void Finish(const Message& reply) {
    std::lock_guard lk(mu_);
    // Set under the lock, so that no notification can be written behind the reply.
    finished_ = true;
    if (sse_) {
      if (!broken_) (void)sse_->Send("message", EncodeMessage(reply));
      return;
    }
    // No notification was sent, so the response is still untouched and can be plain JSON.
    WriteJSONMessage(w_, 200, reply);
  }

 private:
  http::ResponseWriter& w_;
  std::mutex mu_;
  std::optional<http::SSEWriter> sse_;
  bool finished_ = false;
  bool broken_ = false;
};

bool AcceptsEventStream(const http::Request& req) {
  auto accept = req.headers.Get("Accept");
  return accept.empty() || accept.find("text/event-stream") != std::string_view::npos ||
         accept.find("*/*") != std::string_view::npos;
}

}  // namespace

StreamableHTTPServer::StreamableHTTPServer(Server& server, StreamableHTTPOptions options)
    : server_(server), options_(std::move(options)) {
  // An idle timeout of zero or less means sessions never expire, so no sweeper thread is needed.
  if (!options_.stateless && options_.sessionIdleTimeout.count() > 0) {
    sweeper_ = std::jthread([this](std::stop_token st) { SweepLoop(st); });
  }
}

// The sweeper is stopped and joined first, because it uses this object's members; only then are
// the remaining sessions ended.
StreamableHTTPServer::~StreamableHTTPServer() {
  if (sweeper_.joinable()) {
    sweeper_.request_stop();
    sweepCv_.notify_all();
    sweeper_.join();
  }
  CloseAll();
}

http::Handler StreamableHTTPServer::Handler() {
  // The handler holds a bare this, so the server object must outlive every router it is mounted
  // on.
  return [this](http::ResponseWriter& w, http::Request& req) { ServeHTTP(w, req); };
}

void StreamableHTTPServer::Mount(http::Router& router, std::string_view pattern) {
  // ServeHTTP picks by method itself, so the route names none. Post loads the body on its own,
  // after it has checked the headers.
  router.Handle("", pattern, Handler(), {.maxBodyBytes = options_.maxBodyBytes, .readsOwnBody = true});
}

std::size_t StreamableHTTPServer::SessionCount() const {
  std::lock_guard lk(mu_);
  return sessions_.size();
}

void StreamableHTTPServer::CloseAll() {
  std::map<std::string, std::shared_ptr<Session>, std::less<>> all;
  {
    std::lock_guard lk(mu_);
    // The swap empties the map in one step, so Lookup finds none of these sessions while they are
    // being unregistered with the lock released.
    all.swap(sessions_);
  }
  for (auto& [id, s] : all) server_.UnregisterSession(base::Context::Background(), id);
}

std::optional<base::Context> StreamableHTTPServer::SessionContext(std::string_view sessionId) const {
  std::lock_guard lk(mu_);
  auto it = sessions_.find(sessionId);
  // A session that has ended but is still in the map counts as absent, just as in Lookup.
  if (it == sessions_.end() || it->second->Ended()) return std::nullopt;
  return it->second->opener;
}

void StreamableHTTPServer::ServeHTTP(http::ResponseWriter& w, http::Request& req) {
  if (req.method == "POST") return Post(w, req);
  if (!options_.stateless && req.method == "GET") return Get(w, req);
  if (!options_.stateless && req.method == "DELETE") return Delete(w, req);
  // In stateless mode GET and DELETE fall through to here too, and Allow names POST alone.
  w.Header().Set("Allow", options_.stateless ? "POST" : "GET, POST, DELETE");
  WriteJSONRPCError(w, 405, -32000, "Method not allowed.");
}

base::Context StreamableHTTPServer::HandlerContext(const http::Request& req) const {
  return options_.contextFunc ? options_.contextFunc(req.Context(), req) : req.Context();
}

// Finds the session named in the header. On null the error has already been written to w, so the
// caller must return without answering.
std::shared_ptr<StreamableHTTPServer::Session> StreamableHTTPServer::Lookup(http::ResponseWriter& w,
                                                                            const http::Request& req) {
  auto id = req.headers.Get(kSessionIdHeader);
  if (id.empty()) {
    WriteJSONRPCError(w, 400, -32000, "Bad Request: Mcp-Session-Id header is required");
    return nullptr;
  }
  std::shared_ptr<Session> s;
  {
    std::lock_guard lk(mu_);
    auto it = sessions_.find(id);
    // The copied pointer keeps the session alive for this request even if Delete or Sweep drops it
    // from the map meanwhile.
    if (it != sessions_.end()) s = it->second;
  }
  if (!s || s->Ended()) {
    WriteJSONRPCError(w, 404, -32001, "Session not found");
    return nullptr;
  }
  return s;
}

// Handles one message. The checks run from cheap to costly: headers, then body, then decoding,
// then session. A notification or reply gets a bare 202; a request gets its answer through
// PostReply.
void StreamableHTTPServer::Post(http::ResponseWriter& w, http::Request& req) {
  auto ct = req.headers.Get("Content-Type");
  // A missing Content-Type is let through, and so is one with parameters, such as
  // "application/json; charset=utf-8".
  if (!ct.empty() && ct.find("application/json") == std::string_view::npos) {
    WriteJSONRPCError(w, 415, -32000, "Unsupported Media Type: Content-Type must be application/json");
    return;
  }
  if (auto v = req.headers.Get(kProtocolVersionHeader); !v.empty() && !IsSupportedProtocolVersion(v)) {
    WriteJSONRPCError(w, 400, -32000, fmt::format("Bad Request: Unsupported protocol version: {}", v));
    return;
  }
  if (!LoadBodyOrAnswer(req, w, options_.maxBodyBytes)) return;
  auto decoded = DecodeMessage(req.Body(), server_.Limits());
  if (!decoded) {
    WriteJSONMessage(w, 400, decoded.error());
    return;
  }
  const Message& msg = *decoded;
  const auto* request = std::get_if<Request>(&msg);
  bool isInitialize = request && request->method == kMethodInitialize;

  std::shared_ptr<ClientSession> session;
  std::shared_ptr<Session> stateful;
  if (options_.stateless) {
    session = std::make_shared<StatelessSession>();
  } else if (isInitialize) {
    // The session is not in sessions_ yet, so no other request can find it. If initialize fails,
    // it is dropped when this call returns.
    stateful = std::make_shared<Session>(base::NewUUIDv4());
    stateful->opener = HandlerContext(req);
    session = stateful;
  } else {
    stateful = Lookup(w, req);
    if (!stateful) return;
    session = stateful;
  }

  base::Context ctx = WithSession(HandlerContext(req), session);
  if (stateful) stateful->Begin();
  // Calls Finish on every way out of Post; without it the count would stay up and the session
  // would never become idle. Null in stateless mode.
  struct FinishGuard {
    Session* s;
    ~FinishGuard() {
      if (s) s->Finish();
    }
  } guard{stateful.get()};

  if (!request) {
    // Notifications and replies are taken without an answer body.
    server_.HandleMessage(ctx, msg);
    w.WriteHeader(202);
    return;
  }

  // Set before the handler runs, because a notification from it may already send the headers.
  if (stateful) w.Header().Set(std::string(kSessionIdHeader), stateful->SessionId());
  PostReply reply(w);
  // The notifier refers to reply on this stack frame, so it must not be called after Post has
  // returned.
  ctx = WithReplyNotifier(ctx, [&reply](const Message& m) { return reply.Notify(m); });
  std::optional<Message> answer = server_.HandleMessage(ctx, msg);

  if (isInitialize && stateful) {
    // An ErrorResponse means that initialize was refused, and then no session is kept.
    bool ok = answer && std::holds_alternative<Response>(*answer);
    if (ok) {
      // The session exists from here on: register it (its hooks run now, before the client
      // has the answer) and let later requests find it.
      if (auto st = server_.RegisterSession(ctx, stateful); !st) {
        // Refused (its admission failed): the client's initialize fails with why, and no
        // session exists.
        w.Header().Del(kSessionIdHeader);
        answer = MakeError(request->id, kInternalError, st.error().Message());
      } else {
        // Published before the answer goes out below, so a client that reacts to it at once
        // already finds its session.
        std::lock_guard lk(mu_);
        sessions_[stateful->SessionId()] = stateful;
      }
    } else {
      w.Header().Del(kSessionIdHeader);
    }
  }
  if (answer) reply.Finish(*answer);
}

// Holds the calling thread until the client leaves, the session ends or a write fails. The stream
// is claimed only after the other checks, so a refused request leaves the session's stream state
// alone.
void StreamableHTTPServer::Get(http::ResponseWriter& w, http::Request& req) {
  if (!AcceptsEventStream(req)) {
    WriteJSONRPCError(w, 406, -32000, "Not Acceptable: Client must accept text/event-stream");
    return;
  }
  auto s = Lookup(w, req);
  if (!s) return;
  // A stream holds a worker for as long as it is open: the server caps them per caller.
  auto slot = req.BeginStream(w);
  if (!slot) return;
  if (!s->OpenStream()) {
    WriteJSONRPCError(w, 409, -32000, "Conflict: Only one SSE stream is allowed per session");
    return;
  }
  // Made only after OpenStream succeeded; a request refused with 409 must not close the stream
  // that another one holds.
  struct CloseGuard {
    Session* s;
    ~CloseGuard() { s->CloseStream(); }
  } guard{s.get()};

  w.Header().Set(std::string(kSessionIdHeader), s->SessionId());
  http::SSEWriter sse(w);
  if (!sse.Start()) return;
  const base::Context& ctx = req.Context();
  while (!ctx.Done() && !s->Ended()) {
    auto out = s->WaitOutbox(ctx, options_.heartbeatInterval);
    // Checked again after the wait: messages taken as the session or request ends are dropped, not
    // written.
    if (ctx.Done() || s->Ended()) return;
    if (out.empty()) {
      // An empty result here means that the wait timed out. The comment line carries no message,
      // but a failed write shows that the client is gone.
      if (options_.heartbeatInterval.count() > 0 && !sse.Comment("ping")) return;
      continue;
    }
    for (const std::string& m : out) {
      // The messages left in this batch are lost when a write fails, as they have already been
      // taken from the outbox.
      if (!sse.Send("message", m)) return;
    }
  }
}

void StreamableHTTPServer::Delete(http::ResponseWriter& w, http::Request& req) {
  auto s = Lookup(w, req);
  if (!s) return;
  {
    std::lock_guard lk(mu_);
    // Erased before it is unregistered, so that new requests get 404 from here on.
    sessions_.erase(s->SessionId());
  }
  server_.UnregisterSession(HandlerContext(req), s->SessionId());
  w.WriteHeader(200);
}

void StreamableHTTPServer::SweepLoop(std::stop_token st) {
  auto interval = options_.sweepInterval;
  if (interval.count() <= 0) {
    // A quarter of the idle timeout, at most 30 s: a timeout of 20 s sweeps every 5 s, one of 10
    // minutes every 30 s. Below 4 ms the division gives 0, which the next line raises to 1 ms so
    // that the loop does not spin.
    interval = std::min<std::chrono::milliseconds>(options_.sessionIdleTimeout / 4, std::chrono::seconds(30));
    if (interval.count() <= 0) interval = std::chrono::milliseconds(1);
  }
  std::unique_lock lk(sweepMu_);
  while (!st.stop_requested()) {
    // The predicate never holds, so a stray wake-up does not cut the wait short; it ends when the
    // interval is over or a stop is requested.
    sweepCv_.wait_for(lk, st, interval, [] { return false; });
    if (st.stop_requested()) return;
    lk.unlock();
    Sweep();
    lk.lock();
  }
}

// Collects and erases idle sessions under mu_, then unregisters them with the lock released. A
// session thus ends at the first sweep after its timeout, up to about one interval late.
void StreamableHTTPServer::Sweep() {
  std::vector<std::string> idle;
  {
    std::lock_guard lk(mu_);
    for (auto it = sessions_.begin(); it != sessions_.end();) {
      if (it->second->IdleFor(options_.sessionIdleTimeout)) {
        idle.push_back(it->first);
        // erase returns the next entry, as the old iterator is no longer valid.
        it = sessions_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const std::string& id : idle) {
    base::log::Debugf("mcp: session {} idle for {} ms, ending it", id, options_.sessionIdleTimeout.count());
    server_.UnregisterSession(base::Context::Background(), id);
  }
}

}  // namespace corvd::mcp
