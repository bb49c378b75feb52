#include "mcp/streamable_client.hpp"

#include <fmt/format.h>

#include <boost/url/parse.hpp>

#include "base/json.hpp"
#include "base/log.hpp"
#include "http/sse.hpp"
#include "mcp/http_common.hpp"

namespace corvd::mcp {

namespace {

constexpr std::size_t kErrorBodyLimit = std::size_t{64} * 1024;
constexpr auto kDeleteTimeout = std::chrono::seconds(2);
constexpr auto kStreamRetryDelay = std::chrono::seconds(1);
constexpr int kMaxStreamFailures = 3;

bool IsEventStream(const http::Headers& h) {
  return h.Get("Content-Type").find("text/event-stream") != std::string_view::npos;
}

std::string Snippet(std::string_view body) {
  constexpr std::size_t kMax = 512;
  std::string s(body.substr(0, kMax));
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

}  // namespace

base::Result<std::unique_ptr<StreamableHTTPClientTransport>> StreamableHTTPClientTransport::Create(
    StreamableHTTPClientOptions options) {
  auto u = boost::urls::parse_uri(options.url);
  if (!u || (u->scheme() != "http" && u->scheme() != "https") || !u->has_authority() || u->host().empty()) {
    return base::FailKind(base::ErrorKind::InvalidArgument, "invalid MCP server URL \"{}\"", options.url);
  }
  return std::unique_ptr<StreamableHTTPClientTransport>(new StreamableHTTPClientTransport(std::move(options)));
}

StreamableHTTPClientTransport::StreamableHTTPClientTransport(StreamableHTTPClientOptions options)
    : options_(std::move(options)), sender_(options_.sender ? options_.sender : NewHTTPSender()) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  streamCtx_ = ctx;
  stopStream_ = cancel;
}

StreamableHTTPClientTransport::~StreamableHTTPClientTransport() {
  (void)Close();
}

base::Status StreamableHTTPClientTransport::Start(const base::Context&, TransportHandlers handlers) {
  handlers_ = std::move(handlers);
  return base::Ok();
}

std::string StreamableHTTPClientTransport::SessionId() const {
  std::lock_guard lk(mu_);
  return sessionId_;
}

http::ClientRequest StreamableHTTPClientTransport::NewRequest(std::string method) const {
  http::ClientRequest req;
  req.method = std::move(method);
  req.url = options_.url;
  std::lock_guard lk(mu_);
  if (!sessionId_.empty()) req.headers.Set(std::string(kSessionIdHeader), sessionId_);
  if (!protocolVersion_.empty()) req.headers.Set(std::string(kProtocolVersionHeader), protocolVersion_);
  return req;
}

void StreamableHTTPClientTransport::Remember(const http::Headers& h) {
  if (auto id = h.Find(kSessionIdHeader); id && !id->empty()) {
    std::lock_guard lk(mu_);
    sessionId_ = std::string(*id);
  }
}

void StreamableHTTPClientTransport::OnInitialized(const std::string& protocolVersion) {
  {
    std::lock_guard lk(mu_);
    protocolVersion_ = protocolVersion;
  }
  if (options_.openGetStream && !closed_ && !getThread_.joinable()) {
    getThread_ = std::thread([this] { GetLoop(); });
  }
}

base::Result<bool> StreamableHTTPClientTransport::ReadEvents(HttpBody& body, const RequestId* id) {
  http::SSEParser parser;
  bool gotReply = false;
  for (;;) {
    auto chunk = body.Next();
    if (!chunk) return std::unexpected(chunk.error());
    if (chunk->empty()) return gotReply;
    parser.Feed(*chunk, [&](const http::SSEEvent& ev) {
      if (!ev.event.empty() && ev.event != "message") return true;
      if (ev.data.empty()) return true;
      auto m = DecodeMessage(ev.data, {.maxBytes = options_.maxMessageBytes});
      if (!m) {
        base::log::Debugf("mcp http: skipping an event that is no message: {}", m.error().error.message);
        return true;
      }
      bool mine = id && IsReply(*m) && MessageId(*m) == *id;
      if (handlers_.onMessage) handlers_.onMessage(std::move(*m));
      if (mine) gotReply = true;
      return !gotReply;
    });
    // The reply ends what this stream is for; dropping the body closes it.
    if (gotReply) return true;
  }
}

base::Status StreamableHTTPClientTransport::Send(const base::Context& ctx, const Message& msg) {
  if (closed_) return base::Fail("streamable HTTP transport: closed", base::ErrorKind::Unavailable);
  http::ClientRequest req = NewRequest("POST");
  req.headers.Set("Content-Type", "application/json");
  req.headers.Set("Accept", "application/json, text/event-stream");
  req.body = EncodeMessage(msg);
  const Request* request = std::get_if<Request>(&msg);
  bool hadSession = !SessionId().empty();

  auto reply = sender_->RoundTrip(ctx, req);
  if (!reply) return std::unexpected(reply.error());
  Remember(reply->headers);

  if (reply->status == 202 || reply->status == 204) return base::Ok();
  if (reply->status >= 400) {
    auto body = reply->ReadAll(kErrorBodyLimit);
    std::string text = body ? *body : std::string();
    if (reply->status == 404 && hadSession) {
      return base::Fail(fmt::format("session not found (HTTP 404): {}", Snippet(text)), base::ErrorKind::NotFound);
    }
    // A JSON-RPC error in the body answers the request that caused it.
    if (auto m = DecodeMessage(text); request && m && std::holds_alternative<ErrorResponse>(*m)) {
      auto& err = std::get<ErrorResponse>(*m);
      err.id = request->id;
      if (handlers_.onMessage) handlers_.onMessage(std::move(*m));
      return base::Ok();
    }
    return base::Fail(fmt::format("HTTP {}: {}", reply->status, Snippet(text)), base::ErrorKind::Unavailable);
  }

  if (IsEventStream(reply->headers)) {
    auto got = ReadEvents(*reply->body, request ? &request->id : nullptr);
    if (!got) return std::unexpected(got.error());
    if (request && !*got) return base::Fail("event stream ended before the reply", base::ErrorKind::Unavailable);
    return base::Ok();
  }

  auto body = reply->ReadAll(options_.maxMessageBytes);
  if (!body) return std::unexpected(body.error());
  if (body->find_first_not_of(" \t\r\n") == std::string::npos) {
    if (request) return base::Fail("empty answer to a request", base::ErrorKind::Unavailable);
    return base::Ok();
  }
  auto parsed = base::json::Parse(*body, {.maxBytes = options_.maxMessageBytes});
  if (!parsed) return base::WrapFail("answer", parsed.error());
  std::vector<boost::json::value> items;
  if (parsed->is_array()) {
    for (auto& v : parsed->get_array()) items.push_back(std::move(v));
  } else {
    items.push_back(std::move(*parsed));
  }
  bool gotReply = false;
  for (const auto& v : items) {
    auto m = DecodeMessageValue(v);
    if (!m) continue;
    if (request && IsReply(*m) && MessageId(*m) == request->id) gotReply = true;
    if (handlers_.onMessage) handlers_.onMessage(std::move(*m));
  }
  if (request && !gotReply) return base::Fail("the answer holds no reply to the request", base::ErrorKind::Unavailable);
  return base::Ok();
}

void StreamableHTTPClientTransport::GetLoop() {
  int failures = 0;
  while (!closed_ && !streamCtx_.Done()) {
    http::ClientRequest req = NewRequest("GET");
    req.headers.Set("Accept", "text/event-stream");
    auto reply = sender_->RoundTrip(streamCtx_, req);
    if (!reply) {
      if (++failures >= kMaxStreamFailures) return;
    } else if (reply->status != 200 || !IsEventStream(reply->headers)) {
      // 405: the server offers no stream of its own.
      return;
    } else {
      failures = 0;
      auto r = ReadEvents(*reply->body, nullptr);
      if (!r && ++failures >= kMaxStreamFailures) return;
    }
    (void)base::SleepFor(streamCtx_, kStreamRetryDelay);
  }
}

base::Status StreamableHTTPClientTransport::Close() {
  if (closed_.exchange(true)) return base::Ok();
  stopStream_();
  if (getThread_.joinable()) getThread_.join();
  if (!SessionId().empty()) {
    http::ClientRequest req = NewRequest("DELETE");
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kDeleteTimeout);
    if (auto r = sender_->RoundTrip(ctx, req); r) (void)r->ReadAll(kErrorBodyLimit);
  }
  if (handlers_.onClose)
    handlers_.onClose(base::Error("streamable HTTP transport closed", base::ErrorKind::Unavailable));
  return base::Ok();
}

}  // namespace corvd::mcp
