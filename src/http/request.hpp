#pragma once
// Request: one HTTP request as handlers see it, free of any socket type. A server fills it
// from the wire; tests and in-process callers build one with NewRequest.
#include <any>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "http/headers.hpp"
#include "http/url.hpp"
#include "http/websocket.hpp"

namespace corvd::http {

class ResponseWriter;
class Request;

inline constexpr std::size_t kDefaultMaxBodyBytes = 4 << 20;

// The process on the other end of a Unix-domain socket (SO_PEERCRED).
struct PeerCred {
  int pid = 0;
  uint32_t uid = 0;
  uint32_t gid = 0;
};

// Who sent a request, and on which listener.
struct PeerInfo {
  enum class Transport { Tcp, Unix };
  Transport transport = Transport::Tcp;
  // "@" for the Unix-domain socket, else "ip:port" ("[::1]:port" for IPv6).
  std::string remoteAddr;
  // TCP only: both endpoints, so the owner of the peer's socket can be looked up.
  std::string remoteIP;
  uint16_t remotePort = 0;
  std::string localIP;
  uint16_t localPort = 0;
  // Unix socket only.
  std::optional<PeerCred> cred;
  // The connection came over TLS; the server name the client asked for ("" when none).
  bool tls = false;
  std::string tlsServerName;
  // The name of the listener that accepted the connection ("" for an unnamed one), and what the
  // server's identify hook made of the peer then: both hold for the connection's whole life.
  std::string listener;
  std::string identity;
};

// A long-lived stream's place among a server's open streams; given back when destroyed.
class StreamSlot {
 public:
  StreamSlot() = default;
  explicit StreamSlot(std::function<void()> release) : release_(std::move(release)) {}
  ~StreamSlot() {
    if (release_) release_();
  }
  StreamSlot(StreamSlot&& o) noexcept : release_(std::exchange(o.release_, nullptr)) {}
  StreamSlot& operator=(StreamSlot&& o) noexcept {
    if (this != &o) {
      if (release_) release_();
      release_ = std::exchange(o.release_, nullptr);
    }
    return *this;
  }
  StreamSlot(const StreamSlot&) = delete;
  StreamSlot& operator=(const StreamSlot&) = delete;

 private:
  std::function<void()> release_;
};

namespace detail {
// What the connection behind a request offers beyond its header.
class RequestConn {
 public:
  virtual ~RequestConn() = default;
  virtual base::Result<std::string> ReadBody(std::size_t limit) = 0;
  // A stream place for caller (the peer's identity or address when empty); fails with Busy when the
  // caller holds perCaller (the server's limit when 0), Unavailable when the listener is full.
  virtual base::Result<StreamSlot> AcquireStream(std::string_view caller, std::size_t perCaller) = 0;
  virtual base::Result<std::unique_ptr<WebSocket>> UpgradeWebSocket(const Request& req, ResponseWriter& w,
                                                                    const WebSocketOptions& opts) = 0;
  // The connection's place among its peer address's connections (see Request::HoldPeerPlace).
  virtual bool HoldPeerPlace() = 0;
  virtual void LeavePeerPlace() = 0;
};
}  // namespace detail

class Request {
 public:
  Request() = default;

  std::string method;    // "GET"
  std::string target;    // the request-target as sent ("/api/x?y=1")
  std::string path;      // the decoded path ("/api/a b")
  std::string rawPath;   // the path as sent, escapes kept ("/api/a%20b")
  std::string rawQuery;  // after '?', not decoded
  std::string proto = "HTTP/1.1";
  std::string host;  // the Host header
  Headers headers;
  PeerInfo peer;
  // The limit that LoadBody applies when given none; the server sets its configured default.
  std::size_t maxBodyBytes = kDefaultMaxBodyBytes;

  const std::string& RemoteAddr() const { return peer.remoteAddr; }

  // Query parameters, decoded.
  const QueryValues& Query() const;
  std::string QueryValue(std::string_view key) const { return Query().Get(key); }

  // A path parameter the router matched ("id" of "/api/servers/{id}"), "" when absent.
  std::string_view Param(std::string_view name) const;
  void SetParam(std::string name, std::string value);
  const std::vector<std::pair<std::string, std::string>>& Params() const { return params_; }

  // The request's context: cancelled when the client hangs up, when the handler returns,
  // or when the server shuts down. Middlewares may replace it with a derived one.
  const base::Context& Context() const { return ctx_; }
  void SetContext(base::Context ctx) { ctx_ = std::move(ctx); }

  // Values that middlewares hand to handlers (request id, caller identity, ...).
  void SetValue(std::string key, std::any value) { values_[std::move(key)] = std::move(value); }
  template <typename T>
  const T* Value(std::string_view key) const {
    auto it = values_.find(key);
    return it == values_.end() ? nullptr : std::any_cast<T>(&it->second);
  }

  // The body, once loaded ("" before). The router loads it for every route unless the route
  // reads its own; a request built in memory carries the body it was given.
  const std::string& Body() const { return body_; }
  bool BodyLoaded() const { return bodyLoaded_; }
  void SetBody(std::string body);
  // Reads the whole body with a limit (maxBodyBytes when none is given). Over the limit the
  // error satisfies IsBodyTooLarge and the connection is not reused. Loading twice is a no-op.
  base::Status LoadBody(std::optional<std::size_t> limit = std::nullopt);

  // Takes a place for the long-lived stream (an event stream) this handler is about to serve,
  // counted for caller (the peer's identity, else the client's address, when empty), at most
  // perCaller open at once (the server's maxStreamsPerCaller when 0; for a client on loopback or
  // the Unix socket without a caller named or an identity, only the listener's cap). Refused, it has answered 429 (the
  // caller's limit) or 503 with Retry-After (the server's) through w and gives nullopt. The slot is held while the
  // stream is open. A WebSocket takes its own place when accepted.
  std::optional<StreamSlot> BeginStream(ResponseWriter& w, std::string_view caller = {}, std::size_t perCaller = 0);

  // The place the request's connection holds among its peer address's connections (the
  // server's maxConnsPerIP). A request that speaks for a client of its own (one a trusted proxy
  // names, counted by that name) lets its connection's place go; one that does not takes it
  // back, false when the address holds all it may already (the caller refuses the request and
  // the connection). Both hold for as long as the connection until the other is called; true
  // and a no-op without a cap or a connection.
  bool HoldPeerPlace();
  void LeavePeerPlace();

  // True for a WebSocket opening handshake (GET with Upgrade: websocket).
  bool IsWebSocketUpgrade() const;
  // Completes the handshake (101) and hands the connection over. A bad handshake is answered
  // 400 (426 for a wrong version) through w and returned as an error; so is a request that
  // has no connection behind it.
  base::Result<std::unique_ptr<WebSocket>> AcceptWebSocket(ResponseWriter& w, const WebSocketOptions& opts = {});

  // The part of the path that routing still has to match (a mounted router sees what its
  // prefix left); the raw path when nothing set it.
  std::string_view RoutePath() const { return routePath_ ? std::string_view(*routePath_) : RawOrPath(); }
  void SetRoutePath(std::optional<std::string> p) { routePath_ = std::move(p); }

  void SetConn(std::shared_ptr<detail::RequestConn> conn) { conn_ = std::move(conn); }

 private:
  std::string_view RawOrPath() const { return rawPath.empty() ? std::string_view(path) : std::string_view(rawPath); }

  base::Context ctx_ = base::Context::Background();
  std::vector<std::pair<std::string, std::string>> params_;
  std::map<std::string, std::any, std::less<>> values_;
  mutable std::optional<QueryValues> query_;
  std::string body_;
  bool bodyLoaded_ = false;
  std::optional<std::string> routePath_;
  std::shared_ptr<detail::RequestConn> conn_;
};

// A request built in memory: target is "/path?query" (or an absolute "http://host/path").
// Fails on a target that does not parse.
base::Result<Request> NewRequest(std::string_view method, std::string_view target, std::string body = {});

// The error LoadBody gives over the limit ("http: request body too large").
base::Error BodyTooLargeError();
bool IsBodyTooLarge(const base::Error& err);

// How a handler answers a request.
using Handler = std::function<void(ResponseWriter&, Request&)>;
// Wraps a handler in another (checks, logging, context values).
using Middleware = std::function<Handler(Handler)>;

// Applies middlewares so that the first one listed runs first.
Handler Chain(const std::vector<Middleware>& middlewares, Handler h);

}  // namespace corvd::http
