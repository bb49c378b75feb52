#pragma once
// The streamable HTTP transport, client side. Each message is one POST; a request's reply
// comes back as JSON or as an SSE-framed stream (with the server's notifications before it);
// notifications and replies are acknowledged with 202. The server's Mcp-Session-Id and the
// negotiated MCP-Protocol-Version go out on every later request. After initialize an optional
// GET stream carries what the server sends on its own. Every request passes through the
// caller's RequestSender.
//
// Streams the server closes are resumed: a reply stream that ends after an event with an id
// but before the reply is reopened with GET and Last-Event-ID (after the stream's retry
// time), under the caller's Context, until the reply comes; the GET stream is reopened the
// same way, with back-off, until it fails too often in a row (or the server answers 405).
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "mcp/event_cursor.hpp"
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
  // The wait before reconnecting a stream whose server named no retry time; back-off doubles
  // the wait after each failure in a row.
  std::chrono::milliseconds reconnectDelay{1000};
  // Told once, with the reason, when the GET stream is given up after failing too often in a
  // row (the process log always says so too).
  std::function<void(const std::string&)> onGetStreamGivenUp;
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
  struct ReadOutcome {
    bool gotReply = false;
    bool sawEvent = false;
    std::optional<base::Error> broke;  // the connection failed rather than ended
  };
  // Reads one connection of an event stream, delivering each message and moving cursor;
  // stops at the reply with id.
  ReadOutcome ReadEvents(HttpBody& body, EventCursor& cursor, const RequestId* id);
  // A GET for the stream that cursor follows (Last-Event-ID when it has an id).
  base::Result<HttpReply> OpenStream(const base::Context& ctx, const EventCursor& cursor);
  // Reconnects a request's reply stream until the reply arrives, ctx ends or resuming fails.
  base::Status ResumeReply(const base::Context& ctx, const RequestId& id, EventCursor& cursor,
                           std::optional<base::Error> broke, bool hadSession);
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
