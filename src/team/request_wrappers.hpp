#pragma once
// Request senders that the HTTP upstream connections stack under the MCP transport. None
// changes the request it is given: each works on a copy and hands it to the next sender.
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "mcp/request_sender.hpp"
#include "oauth/refresher.hpp"

namespace corvd::team {

// "Authorization: Bearer <token>", with a token asked of the provider for every request. A 403
// whose Bearer challenge says "insufficient_scope" gets one step-up sign-in with the scopes it
// names and one retry of the request.
class OAuthTransport : public mcp::RequestSender {
 public:
  OAuthTransport(std::shared_ptr<mcp::RequestSender> base, std::shared_ptr<oauth::TokenProvider> provider)
      : base_(std::move(base)), provider_(std::move(provider)) {}
  base::Result<mcp::HttpReply> RoundTrip(const base::Context& ctx, const http::ClientRequest& req) override;

 private:
  std::shared_ptr<mcp::RequestSender> base_;
  std::shared_ptr<oauth::TokenProvider> provider_;
};

// The server's static headers, each replacing a header of the same name.
class HeaderInjector : public mcp::RequestSender {
 public:
  HeaderInjector(std::shared_ptr<mcp::RequestSender> base, std::map<std::string, std::string> headers)
      : base_(std::move(base)), headers_(std::move(headers)) {}
  base::Result<mcp::HttpReply> RoundTrip(const base::Context& ctx, const http::ClientRequest& req) override;

 private:
  std::shared_ptr<mcp::RequestSender> base_;
  std::map<std::string, std::string> headers_;
};

// Remembers the status of the first reply, so that a failed handshake can tell a server that
// does not speak streamable HTTP (it refuses the POST) from one that is down.
class FirstStatusRecorder : public mcp::RequestSender {
 public:
  explicit FirstStatusRecorder(std::shared_ptr<mcp::RequestSender> base) : base_(std::move(base)) {}
  base::Result<mcp::HttpReply> RoundTrip(const base::Context& ctx, const http::ClientRequest& req) override;
  // 0 before any reply.
  int FirstStatus() const;

 private:
  std::shared_ptr<mcp::RequestSender> base_;
  mutable std::mutex mu_;
  int first_ = 0;
};

// A header name in canonical form: "x-api-key" -> "X-Api-Key". Names holding a space or
// other characters outside a token are left as they are.
std::string CanonicalHeaderKey(std::string_view name);

// The process-wide sender at the bottom of every chain (connection reuse, no overall time-out).
std::shared_ptr<mcp::RequestSender> DefaultSender();

}  // namespace corvd::team
