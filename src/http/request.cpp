/*
 * Does the work behind Request's methods, and builds requests without a socket. Whatever needs the
 * wire (reading the body, stream places, the WebSocket handshake) is passed to conn_; with no
 * connection, stream and peer places are granted freely, the body is the one already held, and a
 * WebSocket is refused. NewRequest splits a target into host, path and query and stores its body
 * through SetBody, so LoadBody then only checks the size.
 */
#include "http/request.hpp"

#include "http/response_writer.hpp"

namespace corvd::http {

namespace {
constexpr std::string_view kBodyTooLarge = "http: request body too large";
}

const QueryValues& Request::Query() const {
  // Parsed on first use and kept, so a later change to rawQuery is not seen.
  if (!query_) query_ = QueryValues::Parse(rawQuery);
  return *query_;
}

std::string_view Request::Param(std::string_view name) const {
  // The innermost match wins when a mounted router sets a name again.
  for (auto it = params_.rbegin(); it != params_.rend(); ++it)
    if (it->first == name) return it->second;
  return {};
}

void Request::SetParam(std::string name, std::string value) {
  params_.emplace_back(std::move(name), std::move(value));
}

void Request::SetBody(std::string body) {
  body_ = std::move(body);
  bodyLoaded_ = true;
}

base::Status Request::LoadBody(std::optional<std::size_t> limit) {
  std::size_t max = limit.value_or(maxBodyBytes);
  if (!conn_) {
    // A request built in memory holds its body already; the limit still applies.
    bodyLoaded_ = true;
    // A body of exactly max bytes passes.
    if (body_.size() > max) return std::unexpected(BodyTooLargeError());
    return {};
  }
  // Returns before the limit is looked at: a smaller limit on a second call has no effect. After a
  // failed read the flag stays false, so another call goes to the connection again.
  if (bodyLoaded_) return {};
  auto body = conn_->ReadBody(max);
  if (!body) return std::unexpected(body.error());
  body_ = std::move(*body);
  bodyLoaded_ = true;
  return {};
}

std::optional<StreamSlot> Request::BeginStream(ResponseWriter& w, std::string_view caller, std::size_t perCaller) {
  // An empty slot has nothing to release, but still tells the handler to go on.
  if (!conn_) return StreamSlot();
  auto slot = conn_->AcquireStream(caller, perCaller);
  if (slot) return std::move(*slot);
  // Busy is the caller's own limit and gives 429; any other failure gives 503 with Retry-After.
  bool callerFull = slot.error().Is(base::ErrorKind::Busy);
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  if (!callerFull) w.Header().Set("Retry-After", "5");
  w.WriteHeader(callerFull ? 429 : 503);
  (void)w.Write(slot.error().Message() + "\n");
  return std::nullopt;
}

bool Request::HoldPeerPlace() {
  return !conn_ || conn_->HoldPeerPlace();
}

void Request::LeavePeerPlace() {
  if (conn_) conn_->LeavePeerPlace();
}

bool Request::IsWebSocketUpgrade() const {
  return method == "GET" && headers.HasToken("Upgrade", "websocket") && headers.HasToken("Connection", "upgrade");
}

base::Result<std::unique_ptr<WebSocket>> Request::AcceptWebSocket(ResponseWriter& w, const WebSocketOptions& opts) {
  if (!conn_) {
    w.Header().Set("Content-Type", "text/plain; charset=utf-8");
    w.WriteHeader(500);
    (void)w.Write("websocket: connection cannot be taken over\n");
    return base::Fail("websocket: connection cannot be taken over", base::ErrorKind::Unimplemented);
  }
  return conn_->UpgradeWebSocket(*this, w, opts);
}

base::Result<Request> NewRequest(std::string_view method, std::string_view target, std::string body) {
  Request r;
  r.method = std::string(method);
  r.target = std::string(target);
  std::string origin(target);
  if (origin.starts_with("http://") || origin.starts_with("https://")) {
    std::string rest = origin.substr(origin.find("//") + 2);
    auto slash = rest.find_first_of("/?");
    r.host = rest.substr(0, slash);
    origin = slash == std::string::npos ? std::string("/") : rest.substr(slash);
    if (origin.starts_with('?')) origin = "/" + origin;
    r.target = origin;
  }
  std::string_view t = origin;
  if (t.empty() || t.front() != '/') return base::Failf("http: invalid request target {:?}", std::string(target));
  // Split before decoding, so an escaped question mark stays in the path: "/a%3Fb?c=1" gives path
  // "/a?b" and rawQuery "c=1".
  auto q = t.find('?');
  std::string_view rawPath = t.substr(0, q);
  if (q != std::string_view::npos) r.rawQuery = std::string(t.substr(q + 1));
  auto decoded = PercentDecode(rawPath);
  if (!decoded) return base::Failf("http: invalid escape in path {:?}", std::string(rawPath));
  r.path = std::move(*decoded);
  r.rawPath = std::string(rawPath);
  if (!r.host.empty()) r.headers.Set("Host", r.host);
  r.SetBody(std::move(body));
  return r;
}

base::Error BodyTooLargeError() {
  return base::Error(std::string(kBodyTooLarge), base::ErrorKind::InvalidArgument);
}

bool IsBodyTooLarge(const base::Error& err) {
  // The message is compared too, as the kind alone would match other invalid arguments.
  return err.Is(base::ErrorKind::InvalidArgument) && err.Message() == kBodyTooLarge;
}

Handler Chain(const std::vector<Middleware>& middlewares, Handler h) {
  // Wraps from the last to the first: {A, B} around h becomes A(B(h)), and an empty list returns h
  // itself.
  for (auto it = middlewares.rbegin(); it != middlewares.rend(); ++it) h = (*it)(std::move(h));
  return h;
}

}  // namespace corvd::http
