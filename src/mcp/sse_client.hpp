#pragma once
// The legacy SSE transport, client side: a GET opens the event stream, whose first event,
// "endpoint", names where to POST messages; replies and notifications arrive as "message"
// events on the stream. The endpoint must be on the stream's own origin.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "mcp/request_sender.hpp"
#include "mcp/signal.hpp"
#include "mcp/transport.hpp"

namespace corvd::mcp {

struct SSEClientOptions {
  std::string url;                        // the event stream
  std::shared_ptr<RequestSender> sender;  // null: a plain sender over http::Client
  // How long Start waits for the endpoint event (besides its context).
  std::chrono::milliseconds endpointTimeout{30000};
  std::size_t maxMessageBytes = 64u << 20;
};

class SSEClientTransport : public ClientTransport {
 public:
  // Fails only when the URL does not parse; sends nothing.
  static base::Result<std::unique_ptr<SSEClientTransport>> Create(SSEClientOptions options);
  ~SSEClientTransport() override;

  // Opens the stream and waits for the endpoint.
  base::Status Start(const base::Context& ctx, TransportHandlers handlers) override;
  base::Status Send(const base::Context& ctx, const Message& msg) override;
  base::Status Close() override;

  // The message endpoint the server announced (empty before).
  std::string Endpoint() const;

 private:
  explicit SSEClientTransport(SSEClientOptions options);
  void ReadLoop(HttpReply reply);
  void Ended(const base::Error& err);
  // The absolute URL of the announced endpoint; an error when it leaves the stream's origin.
  base::Result<std::string> ResolveEndpoint(std::string_view announced) const;

  SSEClientOptions options_;
  std::shared_ptr<RequestSender> sender_;
  TransportHandlers handlers_;

  std::shared_ptr<Signal> sig_ = NewSignal();  // guards endpoint_, failure_ and ended_
  std::string endpoint_;
  std::optional<base::Error> failure_;  // why the stream ended
  bool ended_ = false;

  base::Context streamCtx_ = base::Context::Background();
  base::CancelFunc stopStream_;
  std::thread reader_;
  std::atomic<bool> closed_{false};
  std::once_flag endOnce_;
};

}  // namespace corvd::mcp
