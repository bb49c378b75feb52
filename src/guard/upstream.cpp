#include "guard/upstream.hpp"

#include <fmt/format.h>

#include <array>

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/strings.hpp"
#include "guard/ip_filter.hpp"
#include "guard/jsonrpc.hpp"
#include "guard/raw_json.hpp"
#include "guard/session_wide.hpp"
#include "guard/upstream_path.hpp"
#include "http/reply_hold.hpp"

namespace corvd::guard {

namespace {

constexpr auto kCallTimeout = std::chrono::seconds(30);
// A relayed request (not an event stream) has its answer, however long it streams, within this.
constexpr auto kRelayTimeout = std::chrono::minutes(5);
constexpr std::string_view kVia = "1.1 corvd-guard";
// Opening the guard's own upstream session comes before the caller's request: it gets a
// shorter limit of its own, and a failure is not tried again for a while.
constexpr auto kOpenTimeout = std::chrono::milliseconds(10000);
constexpr auto kOpenRetry = std::chrono::seconds(30);
// The guard's check of its own session: a ping within it, briefly; a session found alive is
// not checked again for a second, so a storm of refused requests costs one ping a second.
constexpr auto kProbeTimeout = std::chrono::milliseconds(5000);
constexpr auto kAliveFor = std::chrono::seconds(1);
constexpr std::size_t kOwnIDsKept = 64;
// A refused reply is held while the session is checked, up to this much.
constexpr std::size_t kMaxRefusedReply = 64 << 10;
constexpr std::string_view kSessionEnded = "upstream session ended";
constexpr std::string_view kNoReply = "upstream reply held no reply to the request";

// The statuses a streamable HTTP server answers a session it does not know (any more) with.
bool SessionRefused(int status) {
  return status == 400 || status == 404;
}

// Headers that belong to one connection and are never relayed.
constexpr std::array<std::string_view, 9> kHopByHop = {
    "Connection", "Proxy-Connection",  "Keep-Alive", "Proxy-Authenticate", "Proxy-Authorization", "Te",
    "Trailer",    "Transfer-Encoding", "Upgrade"};

bool IsHopByHop(std::string_view name, const http::Headers& h) {
  for (auto hop : kHopByHop)
    if (base::EqualFold(name, hop)) return true;
  // Headers the Connection header names are hop-by-hop too.
  for (const auto& v : h.Values("Connection")) {
    for (const auto& tok : base::Split(v, ",")) {
      if (base::EqualFold(base::TrimSpace(tok), name)) return true;
    }
  }
  return false;
}

// Every request to the upstream says it came through the guard, for the upstream (the daemon
// among them) to tell callers on the network from its local ones.
http::Headers ViaGuard() {
  return {{"Via", std::string(kVia)}};
}

bool SameID(const boost::json::value& a, const boost::json::value& b) {
  if (a.is_number() && b.is_number()) return a.to_number<double>() == b.to_number<double>();
  return a == b;
}

}  // namespace

std::string ReplyTooLarge(std::size_t limit) {
  return fmt::format("upstream reply larger than the guard's limit of {} bytes", limit);
}

std::string WithoutClientQuestions(const std::string& initialize) {
  auto v = base::json::Parse(initialize, {.maxBytes = initialize.size() + 1, .maxDepth = 128});
  auto* o = v ? v->if_object() : nullptr;
  auto* params = o ? o->if_contains("params") : nullptr;
  auto* caps = params && params->is_object() ? params->as_object().if_contains("capabilities") : nullptr;
  if (!caps || !caps->is_object()) return initialize;
  std::size_t dropped = 0;
  for (std::string_view k : {"sampling", "elicitation", "roots"}) dropped += caps->as_object().erase(k);
  return dropped == 0 ? initialize : base::json::Marshal(*v);
}

std::optional<UpstreamURL> ParseUpstreamURL(std::string_view text) {
  for (char c : text)
    if (static_cast<unsigned char>(c) < 0x21 || c == 0x7f) return std::nullopt;
  auto sep = text.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  UpstreamURL u;
  u.scheme = base::ToLower(text.substr(0, sep));
  if (u.scheme != "http" && u.scheme != "https") return std::nullopt;
  std::string_view rest = text.substr(sep + 3);
  if (auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  auto end = rest.find_first_of("/?");
  u.host = std::string(rest.substr(0, end));
  if (u.host.empty()) return std::nullopt;
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  auto q = rest.find('?');
  u.path = std::string(rest.substr(0, q));
  if (q != std::string_view::npos) u.rawQuery = std::string(rest.substr(q + 1));
  return u;
}

std::string JoinPaths(std::string_view a, std::string_view b) {
  bool aslash = a.ends_with('/'), bslash = b.starts_with('/');
  if (aslash && bslash) return std::string(a) + std::string(b.substr(1));
  if (!aslash && !bslash) return std::string(a) + "/" + std::string(b);
  return std::string(a) + std::string(b);
}

bool EventStreamReply::Feed(std::string_view bytes) {
  if (reply_) return true;
  pending_.append(bytes);
  std::size_t start = 0;
  for (;;) {
    auto nl = pending_.find('\n', start);
    if (nl == std::string::npos) break;
    std::string_view line(pending_.data() + start, nl - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    start = nl + 1;
    if (line.empty()) {
      endEvent();
      if (reply_) break;
      continue;
    }
    if (line.starts_with("data:")) {
      line.remove_prefix(5);
      if (line.starts_with(' ')) line.remove_prefix(1);
      if (hasData_) data_ += '\n';
      data_.append(line);
      hasData_ = true;
    }
  }
  pending_.erase(0, start);
  // An event the guard would not read whole: the reply may be in it, so the call fails.
  if (!reply_ && pending_.size() + data_.size() > kMaxUpstreamReply) tooLarge_ = true;
  return reply_.has_value() || tooLarge_;
}

void EventStreamReply::endEvent() {
  if (!hasData_) return;
  std::string data = std::move(data_);
  data_.clear();
  hasData_ = false;
  if (data.size() > kMaxUpstreamReply) {
    tooLarge_ = true;
    return;
  }
  auto v = base::json::Parse(data, {.maxBytes = kMaxUpstreamReply, .maxDepth = 128});
  if (!v || !v->is_object()) return;
  const auto* id = v->as_object().if_contains("id");
  const bool answer = v->as_object().contains("result") || v->as_object().contains("error");
  if (id && SameID(*id, id_) && answer) {
    reply_ = std::move(data);
  } else if (other_) {
    other_(data);
  }
}

Upstream::Upstream(std::string url)
    : url_(std::move(url)),
      parsed_(ParseUpstreamURL(url_)),
      callClient_(http::ClientOptions{
          .timeout = std::chrono::milliseconds(kCallTimeout), .maxBodyBytes = 64 << 20, .headers = ViaGuard()}),
      proxyClient_(http::ClientOptions{.headers = ViaGuard()}) {}

void Upstream::answerUnheard(const base::Context& ctx, const MessageShape& request, std::string_view sessionID,
                             std::string_view protocolVersion) const {
  std::string answer = R"({"jsonrpc":"2.0","id":)" + std::string(*request.id);
  if (*request.method == R"("ping")") {
    answer += R"(,"result":{}})";
  } else {
    answer += R"(,"error":{"code":-32601,"message":)" + base::json::Marshal(boost::json::value(kCannotAsk)) + "}}";
  }
  http::ClientRequest r;
  r.timeout = kProbeTimeout;
  r.method = "POST";
  r.url = url_;
  r.body = std::move(answer);
  r.headers.Set("Content-Type", "application/json");
  r.headers.Set("Accept", "application/json, text/event-stream");
  if (!sessionID.empty()) r.headers.Set("Mcp-Session-Id", std::string(sessionID));
  if (!protocolVersion.empty()) r.headers.Set("MCP-Protocol-Version", std::string(protocolVersion));
  if (auto st = callClient_.Do(ctx, r); !st)
    base::log::Printf("guard: answer the upstream's {} request: {}", *request.method, st.error().Message());
}

bool Upstream::KeepsNoSessions(const base::Context& ctx) const {
  auto sid = ownSession(ctx);
  return sid && sid->empty();
}

base::Result<Upstream::Reply> Upstream::post(const base::Context& ctx, const std::string& body,
                                             std::string_view sessionID, std::string_view protocolVersion,
                                             const boost::json::value& id,
                                             std::optional<std::chrono::milliseconds> timeout,
                                             const CallEvents* events) const {
  http::ClientRequest r;
  r.timeout = timeout;
  r.method = "POST";
  r.url = url_;
  r.body = body;
  r.headers.Set("Content-Type", "application/json");
  // A streamable HTTP server answers only clients that accept both forms, and a stateful one
  // only within a session.
  r.headers.Set("Accept", "application/json, text/event-stream");
  if (!sessionID.empty()) r.headers.Set("Mcp-Session-Id", std::string(sessionID));
  if (!protocolVersion.empty()) r.headers.Set("MCP-Protocol-Version", std::string(protocolVersion));

  bool eventStream = false;
  bool tooLarge = false;
  base::Status held;  // what the reply holds, counted with the other replies the guard holds
  Reply reply;
  // The server's own messages on the stream: to whoever hears them, else its requests are
  // answered here, at once (the exchange goes on meanwhile, on another connection).
  EventStreamReply stream(id, [&](std::string_view message) {
    if (events && *events) {
      (void)(*events)(message);
      return;
    }
    auto shape = ShapeOf(message);
    if (shape && shape->method && shape->id && !shape->answer && !shape->repeatedID)
      answerUnheard(ctx, *shape, sessionID, protocolVersion);
  });
  auto st = callClient_.Stream(
      ctx, r,
      [&](const http::Response& head) {
        reply.status = head.status;
        reply.sessionID = std::string(head.headers.Get("Mcp-Session-Id"));
        auto type = base::ToLower(head.headers.Get("Content-Type"));
        eventStream = type.starts_with("text/event-stream");
        return true;
      },
      [&](std::string_view chunk) {
        if (eventStream) return !stream.Feed(chunk);
        // Cut short, a reply is no JSON at all: the call fails instead.
        tooLarge = chunk.size() > kMaxUpstreamReply - reply.body.size();
        if (tooLarge) return false;
        const std::size_t before = reply.body.capacity();
        reply.body.append(chunk);
        held = http::HoldReplyBytes(ctx, reply.body.capacity() - before);
        return held.has_value();
      });
  if (tooLarge || stream.TooLarge()) return base::Fail(ReplyTooLarge(kMaxUpstreamReply));
  if (!held) return base::WrapFail("upstream request", held.error());
  if (!st) return base::WrapFail("upstream request", st.error());
  if (!eventStream) return reply;
  if (!stream.Reply()) return base::Fail("upstream request: event stream ended without a reply");
  reply.body = *stream.Reply();
  if (auto h = http::HoldReplyBytes(ctx, reply.body.size()); !h) return base::WrapFail("upstream request", h.error());
  return reply;
}

bool Upstream::IsOwnSession(std::string_view id) const {
  if (id.empty()) return false;
  std::lock_guard lk(sessionMu_);
  for (const auto& own : ownIDs_)
    if (own == id) return true;
  return false;
}

std::size_t Upstream::SessionsOpened() const {
  std::lock_guard lk(sessionMu_);
  return opened_;
}

base::Result<std::string> Upstream::ownSession(const base::Context& ctx) const {
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard lk(sessionMu_);
    if (ownSession_) return *ownSession_;
    if (now < retryOpenAt_) return base::Fail("upstream initialize: failed recently");
  }
  // One opening at a time: callers that arrive meanwhile take the session it opens, rather than
  // each opening one that the next replaces.
  std::lock_guard opening(openMu_);
  {
    std::lock_guard lk(sessionMu_);
    if (ownSession_) return *ownSession_;
    if (std::chrono::steady_clock::now() < retryOpenAt_) return base::Fail("upstream initialize: failed recently");
  }
  static constexpr std::string_view kInit =
      R"({"jsonrpc":"2.0","id":"corvd-guard-session","method":"initialize","params":{"protocolVersion":"2025-03-26","capabilities":{},"clientInfo":{"name":"corvd-guard","version":"0.1.0"}}})";
  auto init = post(ctx, std::string(kInit), "", "", boost::json::value("corvd-guard-session"), kOpenTimeout);
  if (!init || init->status < 200 || init->status > 299) {
    std::lock_guard lk(sessionMu_);
    retryOpenAt_ = std::chrono::steady_clock::now() + kOpenRetry;
    if (!init) return std::unexpected(init.error());
    return base::Failf("upstream initialize: status {}", init->status);
  }
  if (!init->sessionID.empty()) {
    static const std::string kInitialized = R"({"jsonrpc":"2.0","method":"notifications/initialized"})";
    (void)post(ctx, kInitialized, init->sessionID, "", nullptr);
  }
  std::lock_guard lk(sessionMu_);
  ownSession_ = init->sessionID;
  if (!init->sessionID.empty()) {
    ++opened_;
    ownIDs_.push_back(init->sessionID);
    if (ownIDs_.size() > kOwnIDsKept) ownIDs_.pop_front();
  }
  return init->sessionID;
}

std::optional<std::string> Upstream::replaceIfGone(const base::Context& ctx, const std::string& session) const {
  std::lock_guard probe(probeMu_);
  {
    std::lock_guard lk(sessionMu_);
    // Another caller found it gone already.
    if (ownSession_ && *ownSession_ != session && !ownSession_->empty()) return *ownSession_;
    if (aliveSession_ == session && std::chrono::steady_clock::now() < aliveUntil_) return std::nullopt;
  }
  static const std::string kProbe = R"({"jsonrpc":"2.0","id":"corvd-guard-probe","method":"ping"})";
  auto ping = post(ctx, kProbe, session, "", boost::json::value("corvd-guard-probe"), kProbeTimeout);
  // Only the upstream's own word ends the session; an upstream that did not answer is not
  // known to have forgotten it.
  if (!ping || !SessionRefused(ping->status)) {
    std::lock_guard lk(sessionMu_);
    aliveSession_ = session;
    aliveUntil_ = std::chrono::steady_clock::now() + kAliveFor;
    return std::nullopt;
  }
  base::log::Printf("guard: the upstream ended the guard's session (status {}); opening a new one", ping->status);
  calls_.EndSession(session);
  {
    std::lock_guard lk(sessionMu_);
    if (ownSession_ && *ownSession_ == session) ownSession_.reset();
  }
  auto fresh = ownSession(ctx);
  if (!fresh || fresh->empty()) return std::nullopt;
  return *fresh;
}

base::Result<UpstreamReply> Upstream::Call(const base::Context& ctx, const std::string& body,
                                           const http::Headers& client, const boost::json::value& id,
                                           std::string_view caller, const CallEvents* events) const {
  std::string_view proto = client.Get("MCP-Protocol-Version");
  if (auto s = client.Get("Mcp-Session-Id"); !s.empty()) {
    auto reply = post(ctx, body, s, proto, id, std::nullopt, events);
    if (!reply) return std::unexpected(reply.error());
    return UpstreamReply{reply->status, std::move(reply->body)};
  }
  // A caller without a session of its own (a ZAZA client, whose initialize the guard answered)
  // calls within the guard's session; a stateful upstream would refuse it otherwise.
  auto sid = ownSession(ctx);
  std::string session = sid ? *sid : std::string();
  auto shape = ShapeOf(body);
  if (!shape || !shape->id || shape->repeatedID) return base::Fail("upstream request: no single id");
  auto [callCtx, cancel] = base::WithCancel(ctx);
  auto call = calls_.Begin(std::string(caller), *shape->id, session, cancel);
  struct End {
    CallMap& calls;
    const CallMap::Handle& call;
    ~End() { calls.End(call); }
  } end{calls_, call};
  const std::string up = Splice(body, *shape->id, call->guardID);
  const boost::json::value upID(std::string_view(call->guardID).substr(1, call->guardID.size() - 2));
  auto reply = post(callCtx, up, session, "", upID);
  if (reply && SessionRefused(reply->status) && !session.empty()) {
    if (auto fresh = replaceIfGone(ctx, session)) {
      auto [freshCtx, freshCancel] = base::WithCancel(ctx);
      calls_.Moved(call, *fresh, freshCancel);
      reply = post(freshCtx, up, *fresh, "", upID);
    }
  }
  if (call->sessionEnded && (!reply || SessionRefused(reply->status))) return base::Fail(std::string(kSessionEnded));
  if (!reply) return std::unexpected(reply.error());
  return UpstreamReply{reply->status, RestoreID(reply->body, *call)};
}

std::optional<std::string> Upstream::TargetPath(std::string_view rawPath) const {
  if (!parsed_) return std::nullopt;
  return UpstreamTargetPath(parsed_->path, rawPath);
}

bool Upstream::IsCallersSession(std::string_view id, std::string_view caller) const {
  return owners_.Owns(id, caller);
}

void Upstream::Proxy(http::ResponseWriter& w, http::Request& req, const std::string& body, std::string_view caller,
                     bool ownSessionIfNone) const {
  if (!parsed_) {
    WriteJSONRPCError(w, 500, nullptr, kCodeUpstream, "invalid upstream URL");
    return;
  }
  // The path is decided here, once, and goes out as decided: nothing on the way resolves it
  // again into one outside the upstream's.
  auto path = TargetPath(req.rawPath.empty() ? std::string_view(req.path) : std::string_view(req.rawPath));
  if (!path) {
    WriteJSONRPCError(w, 404, nullptr, kCodeUpstream, kPathNotFound);
    return;
  }
  http::ClientRequest r;
  r.method = req.method;
  r.pathAsIs = true;
  r.url = parsed_->scheme + "://" + parsed_->host + *path;
  std::string query = parsed_->rawQuery;
  if (!query.empty() && !req.rawQuery.empty())
    query += "&" + req.rawQuery;
  else if (query.empty())
    query = req.rawQuery;
  if (!query.empty()) r.url += "?" + query;
  const std::string named(req.headers.Get("Mcp-Session-Id"));
  const bool ownSession = req.headers.Has("Mcp-Session-Id");
  for (const auto& [k, v] : req.headers) {
    if (IsHopByHop(k, req.headers) || base::EqualFold(k, "Content-Length")) continue;
    if (base::EqualFold(k, "Authorization") && dropAuthorization_ && dropAuthorization_(v)) continue;
    // Without a session of its own a caller has no stream to resume: an event id would name one
    // of the guard's session (or of an upstream that keeps none), where the others' events are.
    if (!ownSession && base::EqualFold(k, "Last-Event-ID")) continue;
    r.headers.Add(k, v);
  }
  // A remote address still in host:port form is the connection's own peer: name it for the
  // upstream, after whatever the chain already says.
  if (auto host = SplitHost(req.RemoteAddr())) {
    std::string xff(req.headers.Get("X-Forwarded-For"));
    r.headers.Set("X-Forwarded-For", xff.empty() ? *host : xff + ", " + *host);
  }
  r.body = body;
  // A relayed call ends in time; an event stream (GET) lasts as long as the caller holds it.
  if (req.method != "GET") r.timeout = kRelayTimeout;
  if (ownSessionIfNone && !ownSession) return proxyWithin(w, req, r, body, caller);

  bool headSent = false;
  auto st = proxyClient_.Stream(
      req.Context(), r,
      [&](const http::Response& head) {
        // A session the reply names is the caller's: it opened it (an initialize) or holds it.
        // The upstream's word that one is gone or ended lets it go.
        const std::string_view given = head.headers.Get("Mcp-Session-Id");
        if (!given.empty() && !IsOwnSession(given)) owners_.Record(given, caller);
        if (!named.empty() &&
            (head.status == 404 || (req.method == "DELETE" && head.status >= 200 && head.status < 300)))
          owners_.Forget(named);
        for (const auto& [k, v] : head.headers) {
          if (IsHopByHop(k, head.headers)) continue;
          w.Header().Add(k, v);
        }
        w.WriteHeader(head.status);
        headSent = true;
        return w.Flush().has_value();
      },
      [&](std::string_view chunk) { return w.Write(chunk).has_value() && w.Flush().has_value(); });
  if (!st) {
    base::log::Printf("http: proxy error: {}", st.error().Message());
    if (!headSent) w.WriteHeader(502);
  }
}

void Upstream::proxyWithin(http::ResponseWriter& w, http::Request& req, http::ClientRequest& r, const std::string& body,
                           std::string_view caller) const {
  auto accepted = [&] { w.WriteHeader(202); };
  auto shape = body.empty() ? std::optional<MessageShape>(MessageShape{}) : ShapeOf(body);
  if (!shape || shape->repeatedID) {
    WriteJSONRPCError(w, 400, nullptr, -32600, "Invalid Request");
    return;
  }
  // What would change the session for everyone in it goes no further.
  if (AnswerSessionWide(w, *shape)) return;
  const auto method = MethodOf(*shape);
  CallMap::Handle call;
  if (shape->method && shape->id) {
    // A request: it goes up under an id of the guard's own (below, once its session is known).
  } else if (method && *method == "notifications/cancelled") {
    // A cancel reaches the upstream only for the caller's own call in flight.
    std::optional<std::string_view> named;
    if (shape->params) named = RawMember(*shape->params, "requestId");
    std::optional<std::string> guardID = named ? calls_.Find(caller, *named) : std::nullopt;
    if (!guardID) return accepted();
    r.body = Splice(body, *named, *guardID);
  } else if (!shape->method && shape->id) {
    // An answer: only to a request the server made on this caller's own stream.
    if (!calls_.TakeAnswer(caller, *shape->id)) return accepted();
  }

  auto sid = ownSession(req.Context());
  std::string session = sid ? *sid : std::string();
  base::Context ctx = req.Context();
  if (shape->method && shape->id) {
    auto [callCtx, cancel] = base::WithCancel(req.Context());
    ctx = callCtx;
    call = calls_.Begin(std::string(caller), *shape->id, session, cancel);
    r.body = Splice(body, *shape->id, call->guardID);
  }
  struct End {
    CallMap& calls;
    const CallMap::Handle& call;
    ~End() {
      if (call) calls.End(call);
    }
  } end{calls_, call};

  bool headSent = false;
  std::optional<StreamRewriter> events;
  bool eventStream = false;
  bool tooBig = false;
  bool noReply = false;  // a JSON reply held nothing of the caller's
  auto writeHead = [&](const http::Response& head, bool rewritten) {
    for (const auto& [k, v] : head.headers) {
      if (IsHopByHop(k, head.headers)) continue;
      // The guard's session id never goes to a caller.
      if (base::EqualFold(k, "Mcp-Session-Id")) continue;
      if (rewritten && base::EqualFold(k, "Content-Length")) continue;
      w.Header().Add(k, v);
    }
    w.WriteHeader(head.status);
    headSent = true;
  };
  auto relay = [&](bool mayCheck, std::optional<http::Response>& refused, std::string& held) {
    if (!session.empty()) r.headers.Set("Mcp-Session-Id", session);
    std::optional<http::Response> jsonHead;
    std::string json;
    auto st = proxyClient_.Stream(
        ctx, r,
        [&](const http::Response& head) {
          // The guard's own session refused: nothing has gone to the caller yet, so the reply is
          // held while the session is checked.
          if (mayCheck && !session.empty() && SessionRefused(head.status)) {
            refused = head;
            return true;
          }
          eventStream = base::ToLower(head.headers.Get("Content-Type")).starts_with("text/event-stream");
          if (!eventStream) {
            // Read whole, then routed: a body may hold more than the caller's own (a batch).
            jsonHead = head;
            return true;
          }
          events.emplace(calls_, std::string(caller), call.get(), kMaxRelayedReply);
          writeHead(head, true);
          return w.Flush().has_value();
        },
        [&](std::string_view chunk) {
          if (refused) {
            held.append(chunk.substr(0, kMaxRefusedReply - std::min(held.size(), kMaxRefusedReply)));
            return held.size() < kMaxRefusedReply;
          }
          if (jsonHead) {
            tooBig = chunk.size() > kMaxRelayedReply - json.size();
            if (!tooBig) json.append(chunk);
            return !tooBig;
          }
          if (events) {
            std::string out = events->Feed(chunk);
            return out.empty() || (w.Write(out).has_value() && w.Flush().has_value());
          }
          return false;
        });
    if (st && jsonHead && !tooBig) {
      auto routed = RouteReplyBody(json, call.get());
      if (!routed && call) {
        noReply = true;
      } else {
        writeHead(*jsonHead, true);
        if (routed) (void)w.Write(*routed);
      }
    }
    if (st && events) {
      if (auto rest = events->Finish(); !rest.empty()) (void)w.Write(rest);
    }
    return st;
  };

  std::optional<http::Response> refused;
  std::string held;
  auto st = relay(true, refused, held);
  if (st && refused) {
    if (auto fresh = replaceIfGone(req.Context(), session)) {
      // The session is gone: the request goes again within the new one.
      session = *fresh;
      if (call) {
        auto [freshCtx, freshCancel] = base::WithCancel(req.Context());
        ctx = freshCtx;
        calls_.Moved(call, session, freshCancel);
      }
      std::optional<http::Response> again;
      std::string ignored;
      st = relay(false, again, ignored);
    } else {
      // The refusal was the request's own: it goes to this caller alone, routed as any reply.
      auto routed = RouteReplyBody(held, call.get());
      writeHead(*refused, true);
      if (routed) (void)w.Write(*routed);
    }
  }
  // The call failed without its reply: the caller hears why in its own terms.
  std::string failure;
  if (call && call->sessionEnded && (!st || (events && !events->SawReply())))
    failure = kSessionEnded;  // its session really ended under it
  else if (call && (tooBig || (events && events->Oversized() && !events->SawReply())))
    failure = ReplyTooLarge(kMaxRelayedReply);
  else if (noReply)
    failure = kNoReply;
  if (!failure.empty()) {
    auto callerID = base::json::Parse(call->callerIDRaw);
    boost::json::value id = callerID ? *callerID : boost::json::value(nullptr);
    if (!headSent) {
      WriteJSONRPCError(w, 502, id, kCodeUpstream, failure);
    } else if (events) {
      boost::json::object o{{"jsonrpc", "2.0"},
                            {"id", id},
                            {"error", boost::json::object{{"code", kCodeUpstream}, {"message", failure}}}};
      (void)w.Write("event: message\ndata: " + base::json::Marshal(o) + "\n\n");
      (void)w.Flush();
    }
    return;
  }
  if (!st) base::log::Printf("http: proxy error: {}", st.error().Message());
  // Unreachable, or the reply to a notification or answer ran past the limit: none of it goes on.
  if (!headSent) w.WriteHeader(502);
}

}  // namespace corvd::guard
