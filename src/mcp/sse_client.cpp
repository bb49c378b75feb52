#include "mcp/sse_client.hpp"

#include <fmt/format.h>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "base/log.hpp"
#include "http/sse.hpp"

namespace corvd::mcp {

namespace {
constexpr std::size_t kErrorBodyLimit = std::size_t{64} * 1024;

std::string Origin(const boost::urls::url_view& u) {
  return fmt::format("{}://{}", std::string(u.scheme()), std::string(u.encoded_host_and_port()));
}
}  // namespace

base::Result<std::unique_ptr<SSEClientTransport>> SSEClientTransport::Create(SSEClientOptions options) {
  auto u = boost::urls::parse_uri(options.url);
  if (!u || (u->scheme() != "http" && u->scheme() != "https") || !u->has_authority() || u->host().empty()) {
    return base::FailKind(base::ErrorKind::InvalidArgument, "invalid MCP server URL \"{}\"", options.url);
  }
  return std::unique_ptr<SSEClientTransport>(new SSEClientTransport(std::move(options)));
}

SSEClientTransport::SSEClientTransport(SSEClientOptions options)
    : options_(std::move(options)), sender_(options_.sender ? options_.sender : NewHTTPSender()) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  streamCtx_ = ctx;
  stopStream_ = cancel;
}

SSEClientTransport::~SSEClientTransport() {
  (void)Close();
  if (!reader_.joinable()) return;
  if (reader_.get_id() != std::this_thread::get_id()) {
    reader_.join();
    return;
  }
  // Destroyed on the reader itself: a thread cannot join itself, so it is let go. The reader
  // still finishes Ended after its handlers return, so this is sound only as long as no handler
  // destroys the transport (the client's close handler only fails the calls in flight); a
  // transport let go from another thread is joined above.
  reader_.detach();
}

std::string SSEClientTransport::Endpoint() const {
  std::lock_guard lk(sig_->mu);
  return endpoint_;
}

base::Result<std::string> SSEClientTransport::ResolveEndpoint(std::string_view announced) const {
  auto base = boost::urls::parse_uri(options_.url);
  auto ref = boost::urls::parse_uri_reference(announced);
  if (!base || !ref) return base::Fail(fmt::format("bad endpoint \"{}\"", announced));
  boost::urls::url out;
  if (auto r = boost::urls::resolve(*base, *ref, out); !r)
    return base::Fail(fmt::format("bad endpoint \"{}\"", announced));
  // A server may not send our messages (and whatever credentials ride on them) elsewhere.
  if (Origin(out) != Origin(*base)) {
    return base::Fail(
        fmt::format("endpoint origin does not match the connection origin: {}", std::string(out.buffer())));
  }
  return std::string(out.buffer());
}

base::Status SSEClientTransport::Start(const base::Context& ctx, TransportHandlers handlers) {
  handlers_ = std::move(handlers);
  // The stream lives until Close, not as long as the caller's context; the caller's context
  // bounds only the opening (ending it then gives the stream up).
  auto reg = ctx.OnDone(stopStream_);
  http::ClientRequest req;
  req.method = "GET";
  req.url = options_.url;
  req.headers.Set("Accept", "text/event-stream");
  req.headers.Set("Cache-Control", "no-cache");
  auto reply = sender_->RoundTrip(streamCtx_, req);
  reg.Release();
  if (!reply) return std::unexpected(reply.error());
  if (reply->status != 200) {
    auto body = reply->ReadAll(kErrorBodyLimit);
    return base::Fail(fmt::format("SSE stream: HTTP {}: {}", reply->status, body ? *body : std::string()),
                      base::ErrorKind::Unavailable);
  }
  reader_ = std::thread([this, r = std::move(*reply)]() mutable { ReadLoop(std::move(r)); });

  auto deadline = std::chrono::steady_clock::now() + options_.endpointTimeout;
  auto wake = ctx.OnDone([sig = sig_] { sig->Notify(); });
  std::unique_lock lk(sig_->mu);
  sig_->cv.wait_until(lk, deadline, [&] { return !endpoint_.empty() || ended_ || ctx.Done(); });
  if (!endpoint_.empty()) return base::Ok();
  lk.unlock();
  std::optional<base::Error> why;
  {
    std::lock_guard l2(sig_->mu);
    why = failure_;
  }
  if (!why) why = ctx.Err();
  if (!why) why = base::Error("SSE stream: no endpoint event in time", base::ErrorKind::DeadlineExceeded);
  // A transport that did not start keeps no stream open: its reader ends now, while whoever
  // handed it the handlers still exists, and not in the transport's destructor.
  stopStream_();
  reader_.join();
  return std::unexpected(*why);
}

void SSEClientTransport::ReadLoop(HttpReply reply) {
  http::SSEParser parser;
  std::optional<base::Error> failure;
  for (bool go = true; go;) {
    auto chunk = reply.body->Next();
    if (!chunk) {
      failure = base::Error(fmt::format("SSE stream: {}", chunk.error().Message()), base::ErrorKind::Unavailable);
      break;
    }
    if (chunk->empty()) break;
    parser.Feed(*chunk, [&](const http::SSEEvent& ev) {
      if (ev.event == "endpoint") {
        auto ep = ResolveEndpoint(ev.data);
        if (!ep) {
          failure = base::Error(fmt::format("SSE stream: {}", ep.error().Message()), base::ErrorKind::PermissionDenied);
          go = false;
          return false;
        }
        std::lock_guard lk(sig_->mu);
        endpoint_ = *ep;
        sig_->cv.notify_all();
        return true;
      }
      if (!ev.event.empty() && ev.event != "message") return true;
      auto m = DecodeMessage(ev.data, {.maxBytes = options_.maxMessageBytes});
      if (!m) {
        base::log::Debugf("mcp sse: skipping an event that is no message: {}", m.error().error.message);
        return true;
      }
      if (handlers_.onMessage) handlers_.onMessage(std::move(*m));
      return true;
    });
  }
  Ended(failure.value_or(base::Error("SSE stream ended", base::ErrorKind::Unavailable)));
}

void SSEClientTransport::Ended(const base::Error& err) {
  {
    std::lock_guard lk(sig_->mu);
    ended_ = true;
    if (!failure_) failure_ = err;
    sig_->cv.notify_all();
  }
  std::call_once(endOnce_, [&] {
    if (handlers_.onClose) handlers_.onClose(err);
  });
}

base::Status SSEClientTransport::Send(const base::Context& ctx, const Message& msg) {
  std::string endpoint;
  {
    std::lock_guard lk(sig_->mu);
    if (ended_ || closed_) {
      return base::Fail(fmt::format("SSE transport: {}", failure_ ? failure_->Message() : "closed"),
                        base::ErrorKind::Unavailable);
    }
    endpoint = endpoint_;
  }
  if (endpoint.empty()) return base::Fail("SSE transport: not started", base::ErrorKind::Unavailable);
  http::ClientRequest req;
  req.method = "POST";
  req.url = endpoint;
  req.headers.Set("Content-Type", "application/json");
  req.body = EncodeMessage(msg);
  auto reply = sender_->RoundTrip(ctx, req);
  if (!reply) return std::unexpected(reply.error());
  auto body = reply->ReadAll(kErrorBodyLimit);
  if (reply->status < 200 || reply->status >= 300) {
    return base::Fail(fmt::format("SSE transport: POST: HTTP {}: {}", reply->status, body ? *body : std::string()),
                      base::ErrorKind::Unavailable);
  }
  return base::Ok();
}

base::Status SSEClientTransport::Close() {
  if (closed_.exchange(true)) return base::Ok();
  stopStream_();
  // From a handler on the reader itself the reader cannot be joined here: the stream is stopped,
  // so it ends by itself, and the destructor joins it.
  if (reader_.joinable() && reader_.get_id() != std::this_thread::get_id()) reader_.join();
  Ended(base::Error("SSE transport closed", base::ErrorKind::Unavailable));
  return base::Ok();
}

}  // namespace corvd::mcp
