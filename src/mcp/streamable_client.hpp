#pragma once
// The streamable HTTP transport, client side. Each message is one POST; a request's reply
// comes back as JSON or as an SSE-framed stream (with the server's notifications before it);
// notifications and replies are acknowledged with 202. The server's Mcp-Session-Id and the
// negotiated MCP-Protocol-Version go out on every later request. After initialize an optional
// GET stream carries what the server sends on its own. Every request passes through the
// caller's RequestSender.
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "mcp/request_sender.hpp"
#include "mcp/transport.hpp"

namespace corvd::mcp {

struct StreamableHTTPClientOptions {
  std::string url;
  // Null: a plain sender over http::Client.
  std::shared_ptr<RequestSender> sender;
  // Open the GET stream after initialize (a server without one answers 405, which is fine).
  bool openGetStream = true;
  std::size_t maxMessageBytes = 64u << 20;
};

class StreamableHTTPClientTransport : public ClientTransport {
 public:
  // Fails only when the URL does not parse as an http or https URL; sends nothing.
  static base::Result<std::unique_ptr<StreamableHTTPClientTransport>> Create(StreamableHTTPClientOptions options);
  ~StreamableHTTPClientTransport() override;

  base::Status Start(const base::Context& ctx, TransportHandlers handlers) override;
  base::Status Send(const base::Context& ctx, const Message& msg) override;
  void OnInitialized(const std::string& protocolVersion) override;
  // Stops the GET stream and ends the session on the server (DELETE, best effort).
  base::Status Close() override;
  std::string SessionId() const override;

 private:
  explicit StreamableHTTPClientTransport(StreamableHTTPClientOptions options);
  http::ClientRequest NewRequest(std::string method) const;
  void Remember(const http::Headers& h);
  // Reads an SSE body, delivering each message; true once the reply with id arrived.
  base::Result<bool> ReadEvents(HttpBody& body, const RequestId* id);
  void GetLoop();

  StreamableHTTPClientOptions options_;
  std::shared_ptr<RequestSender> sender_;
  TransportHandlers handlers_;

  mutable std::mutex mu_;
  std::string sessionId_;
  std::string protocolVersion_;

  base::Context streamCtx_ = base::Context::Background();
  base::CancelFunc stopStream_;
  std::thread getThread_;
  std::atomic<bool> closed_{false};
};

}  // namespace corvd::mcp
