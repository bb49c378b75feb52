#pragma once
// How the HTTP client transports send: every request goes through a RequestSender, so that
// callers can put wrappers under the transport (an OAuth bearer, static headers, signing)
// that each change a copy of the request and hand it to the next sender.
#include <memory>
#include <string>

#include "base/context.hpp"
#include "base/error.hpp"
#include "http/client.hpp"
#include "http/headers.hpp"

namespace corvd::mcp {

// A response body read as it arrives.
class HttpBody {
 public:
  virtual ~HttpBody() = default;
  // The next piece; "" once the body has been read.
  virtual base::Result<std::string> Next() = 0;
};

struct HttpReply {
  int status = 0;
  http::Headers headers;
  std::unique_ptr<HttpBody> body;  // never null in a reply a sender returns

  // The rest of the body, failing past limit bytes.
  base::Result<std::string> ReadAll(std::size_t limit);
};

class RequestSender {
 public:
  virtual ~RequestSender() = default;
  // Sends req and returns once the status and headers have arrived. ctx bounds the whole
  // exchange, body included. Transport failures are errors; any HTTP status is a reply.
  virtual base::Result<HttpReply> RoundTrip(const base::Context& ctx, const http::ClientRequest& req) = 0;
};

// A body held in memory, for senders that make up their own replies.
std::unique_ptr<HttpBody> StringBody(std::string body);

// The sender at the bottom of every chain: an http::Client without an overall time-out
// (each request's context bounds it).
std::shared_ptr<RequestSender> NewHTTPSender(http::ClientOptions options = {});

}  // namespace corvd::mcp
