/*
 * Supplies the sender that ends a chain and two kinds of reply body. ClientSender returns status
 * and headers once the stream is open and leaves the body to be pulled through StreamBody, while
 * MemoryBody serves a string. ReadAll collects either kind, stopping at the first empty piece.
 */
#include "mcp/request_sender.hpp"

#include <fmt/format.h>

namespace corvd::mcp {

namespace {

class StreamBody : public HttpBody {
 public:
  explicit StreamBody(std::unique_ptr<http::ResponseStream> s) : s_(std::move(s)) {}
  base::Result<std::string> Next() override { return s_->Next(); }

 private:
  std::unique_ptr<http::ResponseStream> s_;
};

class MemoryBody : public HttpBody {
 public:
  explicit MemoryBody(std::string b) : b_(std::move(b)) {}
  // The swap empties b_, so the first call yields the whole text and the next one the empty end
  // mark.
  base::Result<std::string> Next() override {
    std::string out;
    out.swap(b_);
    return out;
  }

 private:
  std::string b_;
};

class ClientSender : public RequestSender {
 public:
  explicit ClientSender(http::ClientOptions o) : client_(std::move(o)) {}
  base::Result<HttpReply> RoundTrip(const base::Context& ctx, const http::ClientRequest& req) override {
    auto stream = client_.Open(ctx, req);
    if (!stream) return std::unexpected(stream.error());
    HttpReply r;
    r.status = (*stream)->StatusCode();
    r.headers = (*stream)->Header();
    r.body = std::make_unique<StreamBody>(std::move(*stream));
    return r;
  }

 private:
  http::Client client_;
};

}  // namespace

base::Result<std::string> HttpReply::ReadAll(std::size_t limit) {
  std::string out;
  if (!body) return out;
  for (;;) {
    auto chunk = body->Next();
    if (!chunk) return std::unexpected(chunk.error());
    if (chunk->empty()) return out;
    // Checked before appending, so out never grows past limit; a body of exactly limit bytes
    // passes.
    if (out.size() + chunk->size() > limit) return base::Fail(fmt::format("response body exceeds {} bytes", limit));
    out += *chunk;
  }
}

std::unique_ptr<HttpBody> StringBody(std::string body) {
  return std::make_unique<MemoryBody>(std::move(body));
}

std::shared_ptr<RequestSender> NewHTTPSender(http::ClientOptions options) {
  // Replaces whatever time-out the caller set, which would otherwise also apply to long streamed
  // bodies.
  options.timeout = std::chrono::milliseconds(0);
  return std::make_shared<ClientSender>(std::move(options));
}

}  // namespace corvd::mcp
