#include "guard/upstream.hpp"

#include <fmt/format.h>

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/strings.hpp"
#include "guard/ip_filter.hpp"
#include "guard/jsonrpc.hpp"
#include "guard/raw_json.hpp"
#include "guard/relay_request.hpp"
#include "guard/upstream_path.hpp"
#include "http/reply_hold.hpp"

namespace corvd::guard {

namespace {

constexpr auto kCallTimeout = std::chrono::seconds(30);
// A relayed request (not an event stream) has its answer, however long it streams, within this.
constexpr auto kRelayTimeout = std::chrono::minutes(5);
// An event stream is ended after this long, so its place comes free now and then; its client
// opens another (resuming with "Last-Event-ID").
constexpr auto kStreamLimit = std::chrono::minutes(15);
constexpr std::string_view kVia = "1.1 corvd-guard";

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
  if (!v) return;
  // A batch is taken apart: each member is a message of its own.
  std::vector<std::string_view> members{data};
  if (v->is_array()) members = RawElements(data).value_or(std::vector<std::string_view>{});
  for (std::size_t i = 0; i < members.size() && !reply_; ++i) {
    const boost::json::value& m = v->is_array() ? v->as_array()[i] : *v;
    if (!m.is_object()) continue;
    const auto* id = m.as_object().if_contains("id");
    const bool answer = m.as_object().contains("result") || m.as_object().contains("error");
    if (id && SameID(*id, id_) && answer)
      reply_ = std::string(members[i]);
    else if (other_)
      other_(members[i]);
  }
}

Upstream::Upstream(std::string url, SessionBounds bounds)
    : url_(std::move(url)),
      sessions_(bounds),
      parsed_(ParseUpstreamURL(url_)),
      callClient_(http::ClientOptions{
          .timeout = std::chrono::milliseconds(kCallTimeout), .maxBodyBytes = 64 << 20, .headers = ViaGuard()}),
      proxyClient_(http::ClientOptions{.headers = ViaGuard()}),
      sweeper_([this](std::stop_token stop) { sweep(stop); }) {}

Upstream::~Upstream() {
  sweeper_.request_stop();
  sweepCV_.notify_all();
}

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
        reply.retryAfter = std::string(head.headers.Get("Retry-After"));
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

base::Result<UpstreamReply> Upstream::Call(const base::Context& ctx, const std::string& body,
                                           const http::Headers& client, const boost::json::value& id,
                                           std::string_view caller, const CallEvents* events,
                                           const Placement* placed) const {
  auto shape = ShapeOf(body);
  if (!shape || !shape->id || shape->repeatedID) return base::Fail("upstream request: no single id");
  const std::string idText(*shape->id);
  // Within a session of the caller's own (named, or handed to it now) the call goes up as the
  // caller wrote it.
  std::string own(client.Get("Mcp-Session-Id"));
  if (own.empty() && placed && placed->handedBack) own = placed->session;
  if (!own.empty() || !placed) {
    auto use = sessions_.Using(own);
    const std::string scope = ResultScope(own, placed ? std::string_view(placed->who.key) : std::string_view());
    auto reply = post(ctx, body, own, client.Get("MCP-Protocol-Version"), id, std::nullopt, events);
    if (!reply) return std::unexpected(reply.error());
    // Only the upstream's word that the session is unknown lets it go (the call went to the
    // session's own path); a session refused for the request's own fault stays held, handed
    // over, and ended when it idles out.
    if (!own.empty() && SaysSessionUnknown(reply->status, reply->body)) {
      sessions_.Forget(own);
      return UpstreamReply{
          .status = reply->status, .body = std::move(reply->body), .session = own, .sessionUnknown = true};
    }
    UpstreamReply out{
        .status = reply->status, .session = own, .retryAfter = std::move(reply->retryAfter), .scope = scope};
    if (placed && placed->handedBack) out.handedSession = own;
    // A rate limit's refusal goes to its caller as it came.
    if (reply->status == 429) {
      out.body = std::move(reply->body);
      return out;
    }
    auto mine = ReplyFor(reply->body, idText, idText);
    if (!mine) return base::Fail(std::string(kNoReply));
    out.body = std::move(*mine);
    return out;
  }
  // Within the session kept for the caller, under an id of the guard's own: one caller's
  // several clients (or a careless upstream) never get each other's replies.
  std::string session = placed->session;
  auto [callCtx, cancel] = base::WithCancel(ctx);
  auto call = calls_.Begin(std::string(caller), idText, session, cancel);
  struct End {
    CallMap& calls;
    const CallMap::Handle& call;
    ~End() { calls.End(call); }
  } end{calls_, call};
  const std::string up = Splice(body, *shape->id, call->guardID);
  const boost::json::value upID(std::string_view(call->guardID).substr(1, call->guardID.size() - 2));
  auto use = sessions_.Using(session);
  auto reply = post(callCtx, up, session, "", upID);
  if (reply && SessionRefused(reply->status) && !session.empty()) {
    if (auto fresh = replaceIfGone(ctx, *placed)) {
      auto [freshCtx, freshCancel] = base::WithCancel(ctx);
      calls_.Moved(call, *fresh, freshCancel);
      auto freshUse = sessions_.Using(*fresh);
      reply = post(freshCtx, up, *fresh, "", upID);
      session = *fresh;
    }
  }
  if (call->sessionEnded && (!reply || SessionRefused(reply->status))) return base::Fail(std::string(kSessionEnded));
  if (!reply) return std::unexpected(reply.error());
  UpstreamReply out{.status = reply->status,
                    .session = session,
                    .retryAfter = std::move(reply->retryAfter),
                    .scope = ResultScope(session, placed->who.key)};
  if (reply->status == 429) {
    out.body = std::move(reply->body);
    return out;
  }
  auto mine = ReplyFor(reply->body, call->guardID, call->callerIDRaw);
  if (!mine) return base::Fail(std::string(kNoReply));
  out.body = std::move(*mine);
  return out;
}

std::optional<std::string> Upstream::TargetPath(std::string_view rawPath) const {
  if (!parsed_) return std::nullopt;
  return UpstreamTargetPath(parsed_->path, rawPath);
}

void Upstream::Proxy(http::ResponseWriter& w, http::Request& req, const std::string& body, const Relay& how) const {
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
  if (std::string query = RelayQuery(parsed_->rawQuery, req.rawQuery); !query.empty()) r.url += "?" + query;
  const std::string named(req.headers.Get("Mcp-Session-Id"));
  const bool ownSession = req.headers.Has("Mcp-Session-Id");
  r.headers = RelayHeaders(req, dropAuthorization_, ownSession);
  r.body = body;
  // A relayed call ends in time; an event stream (GET) within kStreamLimit.
  r.timeout = req.method == "GET" ? std::chrono::milliseconds(kStreamLimit) : std::chrono::milliseconds(kRelayTimeout);
  if (!ownSession && how.placed && !how.placed->handedBack)
    return proxyWithin(w, req, r, body, how.caller, *how.placed);
  // A session opened for the caller now is its own from this request on.
  const std::string handed = !ownSession && how.placed ? how.placed->session : std::string();
  if (!handed.empty()) r.headers.Set("Mcp-Session-Id", handed);
  auto use = sessions_.Using(handed.empty() ? named : handed);

  // Only at the session's own path, and only to the protocol's own methods there, does the
  // upstream speak of the session: a 404 elsewhere is the path's, and one to another method
  // ("Cannot PUT /mcp") the method's.
  const std::string& held = handed.empty() ? named : handed;
  const bool ofSession = *path == sessionPath() && !held.empty() && IsSessionMethod(req.method);
  // A relayed initialize that may open a session, in room held for it.
  const bool opening = how.place && *how.place;
  bool headSent = false;
  std::string unrecorded;  // a session a reply named that there was no room for
  bool taken = false;      // a session a reply named that the record gives another caller
  // A 400 within the session is read whole before it goes on: it may say the session is unknown.
  std::optional<http::Response> held400;
  std::string held400Body;
  // A refused open's reply, read as it goes on: it may state the upstream's session limit.
  int refusedOpen = 0;
  std::string refusal;
  auto writeHead = [&](const http::Response& head, bool gone, bool dropLength) {
    for (const auto& [k, v] : head.headers) {
      if (IsHopByHop(k, head.headers)) continue;
      if (!unrecorded.empty() && base::EqualFold(k, "Mcp-Session-Id")) continue;
      if (dropLength && base::EqualFold(k, "Content-Length")) continue;
      w.Header().Add(k, v);
    }
    if (!handed.empty() && !gone && !head.headers.Has("Mcp-Session-Id")) w.Header().Set("Mcp-Session-Id", handed);
    w.WriteHeader(head.status);
    headSent = true;
  };
  auto st = proxyClient_.Stream(
      req.Context(), r,
      [&](const http::Response& head) {
        // A session the reply names is the caller's: it opened it (an initialize) or holds it.
        const std::string_view given = head.headers.Get("Mcp-Session-Id");
        if (!given.empty() && given != named && given != handed) {
          switch (adopt(given, how)) {
            case Adoption::Recorded:
              break;
            case Adoption::NoRoom:
              unrecorded = given;
              break;
            case Adoption::Taken:
              unrecorded = given;
              taken = true;
              return false;
          }
        }
        if (opening && (head.status == 503 || head.status == 429)) refusedOpen = head.status;
        if (ofSession && head.status == 400) {
          held400 = head;
          return true;
        }
        // The upstream's word that the session is unknown, or that it ended, lets it go.
        const bool gone =
            ofSession && (head.status == 404 || (req.method == "DELETE" && head.status >= 200 && head.status < 300));
        if (gone) sessions_.Forget(held);
        writeHead(head, gone, false);
        return w.Flush().has_value();
      },
      [&](std::string_view chunk) {
        if (held400) {
          held400Body.append(chunk.substr(0, kMaxRefusedReply - std::min(held400Body.size(), kMaxRefusedReply)));
          return held400Body.size() < kMaxRefusedReply;
        }
        if (refusedOpen && refusal.size() < kMaxRefusedReply)
          refusal.append(chunk.substr(0, kMaxRefusedReply - refusal.size()));
        return w.Write(chunk).has_value() && w.Flush().has_value();
      });
  if (!unrecorded.empty()) endUpstream({unrecorded});
  if (taken) {
    base::log::Printf("guard: the upstream handed out a session id another caller holds; the open is refused");
    WriteSessionRefusal(w, SessionRefusal{503, std::string(kIDTaken), 1}, nullptr);
    return;
  }
  // A refusal that states the upstream's session limit teaches it; a rate limit teaches nothing.
  if (refusedOpen && StatesSessionLimit(refusedOpen, refusal)) sessions_.UpstreamFull();
  if (held400) {
    if (SaysSessionUnknown(400, held400Body)) {
      sessions_.Forget(held);
      WriteJSONRPCError(w, 404, nullptr, kCodeUpstream, "Session not found");
      return;
    }
    const bool cut = !st || held400Body.size() >= kMaxRefusedReply;
    writeHead(*held400, false, cut);
    (void)w.Write(held400Body);
    return;
  }
  if (!st) {
    base::log::Printf("http: proxy error: {}", st.error().Message());
    if (!headSent) w.WriteHeader(502);
  }
}

}  // namespace corvd::guard
