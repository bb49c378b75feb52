#include "guard/upstream.hpp"

#include <array>

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/strings.hpp"
#include "guard/ip_filter.hpp"
#include "guard/jsonrpc.hpp"

namespace corvd::guard {

namespace {

constexpr auto kCallTimeout = std::chrono::seconds(30);
// Opening the guard's own upstream session comes before the caller's request: it gets a
// shorter limit of its own, and a failure is not tried again for a while.
constexpr auto kOpenTimeout = std::chrono::milliseconds(10000);
constexpr auto kOpenRetry = std::chrono::seconds(30);
// When the request is refused again within a new session, the fault was the request's, not the
// session's: sessions are not replaced for this long, so such requests do not open one each.
constexpr auto kFutileReopenPause = std::chrono::seconds(1);
constexpr std::size_t kOwnIDsKept = 64;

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

bool SameID(const boost::json::value& a, const boost::json::value& b) {
  if (a.is_number() && b.is_number()) return a.to_number<double>() == b.to_number<double>();
  return a == b;
}

}  // namespace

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
  return reply_.has_value();
}

void EventStreamReply::endEvent() {
  if (!hasData_) return;
  std::string data = std::move(data_);
  data_.clear();
  hasData_ = false;
  auto v = base::json::Parse(data, {.maxBytes = kMaxUpstreamReply, .maxDepth = 128});
  if (!v || !v->is_object()) return;
  const auto* id = v->as_object().if_contains("id");
  if (!id || !SameID(*id, id_)) return;
  if (!v->as_object().contains("result") && !v->as_object().contains("error")) return;
  reply_ = std::move(data);
}

Upstream::Upstream(std::string url)
    : url_(std::move(url)),
      parsed_(ParseUpstreamURL(url_)),
      callClient_(http::ClientOptions{.timeout = std::chrono::milliseconds(kCallTimeout), .maxBodyBytes = 64 << 20}),
      proxyClient_(http::ClientOptions{}) {}

base::Result<Upstream::Reply> Upstream::post(const base::Context& ctx, const std::string& body,
                                             std::string_view sessionID, std::string_view protocolVersion,
                                             const boost::json::value& id,
                                             std::optional<std::chrono::milliseconds> timeout) const {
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
  Reply reply;
  EventStreamReply events(id);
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
        if (eventStream) return !events.Feed(chunk);
        std::size_t room = kMaxUpstreamReply - reply.body.size();
        reply.body.append(chunk.substr(0, room));
        return reply.body.size() < kMaxUpstreamReply;
      });
  if (!st) return base::WrapFail("upstream request", st.error());
  if (!eventStream) return reply;
  if (!events.Reply()) return base::Fail("upstream request: event stream ended without a reply");
  reply.body = *events.Reply();
  return reply;
}

void Upstream::noteFutileReopen() const {
  std::lock_guard lk(sessionMu_);
  noReopenBefore_ = std::chrono::steady_clock::now() + kFutileReopenPause;
}

bool Upstream::IsOwnSession(std::string_view id) const {
  if (id.empty()) return false;
  std::lock_guard lk(sessionMu_);
  for (const auto& own : ownIDs_)
    if (own == id) return true;
  return false;
}

base::Result<std::string> Upstream::ownSession(const base::Context& ctx, std::string_view refused) const {
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard lk(sessionMu_);
    if (ownSession_ && (refused.empty() || *ownSession_ != refused)) return *ownSession_;
    if (!refused.empty() && now < noReopenBefore_) return base::Fail("upstream session: refused");
    if (now < retryOpenAt_) return base::Fail("upstream initialize: failed recently");
  }
  // No lock over the exchange: two callers may both open one, and the later one is kept.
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
  {
    std::lock_guard lk(sessionMu_);
    ownSession_ = init->sessionID;
    if (!init->sessionID.empty()) {
      ownIDs_.push_back(init->sessionID);
      if (ownIDs_.size() > kOwnIDsKept) ownIDs_.pop_front();
    }
  }
  if (!refused.empty()) {
    // A session refused with 400 may still be alive upstream: end it rather than leave it.
    http::ClientRequest del;
    del.method = "DELETE";
    del.url = url_;
    del.timeout = std::chrono::milliseconds(2000);
    del.headers.Set("Mcp-Session-Id", std::string(refused));
    (void)callClient_.Do(ctx, del);
  }
  return init->sessionID;
}

base::Result<std::string> Upstream::Call(const base::Context& ctx, const std::string& body, const http::Headers& client,
                                         const boost::json::value& id) const {
  std::string_view proto = client.Get("MCP-Protocol-Version");
  if (auto s = client.Get("Mcp-Session-Id"); !s.empty()) {
    auto reply = post(ctx, body, s, proto, id);
    if (!reply) return std::unexpected(reply.error());
    return std::move(reply->body);
  }
  // A caller without a session of its own (a ZAZA client, whose initialize the guard answered)
  // calls within the guard's session; a stateful upstream would refuse it otherwise.
  auto sid = ownSession(ctx);
  std::string session = sid ? *sid : std::string();
  auto reply = post(ctx, body, session, "", id);
  if (reply && SessionRefused(reply->status) && !session.empty()) {
    // The upstream forgot the session (a restart, an idle time-out, a DELETE): open a new one once.
    if (auto fresh = ownSession(ctx, session)) {
      reply = post(ctx, body, *fresh, "", id);
      if (reply && SessionRefused(reply->status)) noteFutileReopen();
    }
  }
  if (!reply) return std::unexpected(reply.error());
  return std::move(reply->body);
}

void Upstream::Proxy(http::ResponseWriter& w, http::Request& req, const std::string& body,
                     bool ownSessionIfNone) const {
  if (!parsed_) {
    WriteJSONRPCError(w, 500, nullptr, kCodeUpstream, "invalid upstream URL");
    return;
  }
  http::ClientRequest r;
  r.method = req.method;
  std::string_view path = req.rawPath.empty() ? req.path : req.rawPath;
  // The guard's root is the upstream URL itself: most servers serve exactly one path.
  r.url = parsed_->scheme + "://" + parsed_->host +
          (path == "/" || path.empty() ? (parsed_->path.empty() ? std::string("/") : parsed_->path)
                                       : JoinPaths(parsed_->path, path));
  std::string query = parsed_->rawQuery;
  if (!query.empty() && !req.rawQuery.empty())
    query += "&" + req.rawQuery;
  else if (query.empty())
    query = req.rawQuery;
  if (!query.empty()) r.url += "?" + query;
  for (const auto& [k, v] : req.headers) {
    if (IsHopByHop(k, req.headers) || base::EqualFold(k, "Content-Length")) continue;
    if (base::EqualFold(k, "Authorization") && dropAuthorization_ && dropAuthorization_(v)) continue;
    r.headers.Add(k, v);
  }
  // A remote address still in host:port form is the connection's own peer: name it for the
  // upstream, after whatever the chain already says.
  if (auto host = SplitHost(req.RemoteAddr())) {
    std::string xff(req.headers.Get("X-Forwarded-For"));
    r.headers.Set("X-Forwarded-For", xff.empty() ? *host : xff + ", " + *host);
  }
  std::string own;
  if (ownSessionIfNone && !req.headers.Has("Mcp-Session-Id")) {
    if (auto sid = ownSession(req.Context()); sid && !sid->empty()) own = *sid;
  }
  r.body = body;

  bool headSent = false;
  bool retry = false;
  auto relay = [&](bool mayRetry, int* status = nullptr) {
    if (!own.empty()) r.headers.Set("Mcp-Session-Id", own);
    return proxyClient_.Stream(
        req.Context(), r,
        [&](const http::Response& head) {
          if (status) *status = head.status;
          // The guard's own session refused: nothing has gone to the caller yet, so the request
          // is sent again within a new one.
          if (mayRetry && !own.empty() && SessionRefused(head.status)) {
            retry = true;
            return false;
          }
          for (const auto& [k, v] : head.headers) {
            if (IsHopByHop(k, head.headers)) continue;
            // The guard's session id never goes to a caller.
            if (!own.empty() && base::EqualFold(k, "Mcp-Session-Id")) continue;
            w.Header().Add(k, v);
          }
          w.WriteHeader(head.status);
          headSent = true;
          return w.Flush().has_value();
        },
        [&](std::string_view chunk) { return w.Write(chunk).has_value() && w.Flush().has_value(); });
  };
  auto st = relay(true);
  if (st && retry) {
    auto fresh = ownSession(req.Context(), own);
    if (fresh && !fresh->empty()) own = *fresh;
    int status = 0;
    st = relay(false, &status);
    if (fresh && SessionRefused(status)) noteFutileReopen();
  }
  if (!st) {
    base::log::Printf("http: proxy error: {}", st.error().Message());
    if (!headSent) {
      w.WriteHeader(502);
    }
  }
}

}  // namespace corvd::guard
