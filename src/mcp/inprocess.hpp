#pragma once
// A client transport that talks to a Server of this process: an InProcessSession registered
// with the server carries its notifications back; requests are handled on the caller's thread.
#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "mcp/server.hpp"
#include "mcp/session.hpp"
#include "mcp/transport.hpp"

namespace corvd::mcp {

class InProcessTransport : public ClientTransport {
 public:
  // The server must outlive the transport. An empty id draws a random one.
  explicit InProcessTransport(Server& server, std::string sessionId = {},
                              std::size_t queueSize = InProcessSession::kDefaultQueueSize);
  ~InProcessTransport() override;

  base::Status Start(const base::Context& ctx, TransportHandlers handlers) override;
  base::Status Send(const base::Context& ctx, const Message& msg) override;
  base::Status Close() override;
  std::string SessionId() const override { return id_; }

 private:
  Server& server_;
  std::string id_;
  std::size_t queueSize_;
  std::shared_ptr<InProcessSession> session_;
  TransportHandlers handlers_;
  std::jthread pump_;
  std::atomic<bool> closed_{false};
};

}  // namespace corvd::mcp
