#pragma once
// The client side's view of a transport: a channel that sends messages to a server and
// delivers what the server sends back.
#include <functional>
#include <string>

#include "base/context.hpp"
#include "base/error.hpp"
#include "mcp/jsonrpc.hpp"

namespace corvd::mcp {

struct TransportHandlers {
  // Every message from the server, on a thread of the transport. Must not block for long.
  std::function<void(Message)> onMessage;
  // Once, when the channel ends for good (the server went away, a stream broke).
  std::function<void(const base::Error&)> onClose;
};

class ClientTransport {
 public:
  virtual ~ClientTransport() = default;

  // Opens the channel (starts the program, opens the event stream) and begins delivering.
  virtual base::Status Start(const base::Context& ctx, TransportHandlers handlers) = 0;

  // Sends one message. Transports that carry replies in the answer to the send (streamable
  // HTTP) deliver them through onMessage before returning, and fail when a request's answer
  // ends without its reply.
  virtual base::Status Send(const base::Context& ctx, const Message& msg) = 0;

  // Waits until done() holds or ctx ends, reading and delivering the server's messages on the
  // calling thread meanwhile. False when the transport cannot (its own threads deliver; the
  // caller then waits by itself).
  virtual bool AwaitOnCaller(const base::Context& ctx, const std::function<bool()>& done) {
    (void)ctx;
    (void)done;
    return false;
  }

  // Told after a successful initialize, with the version both sides speak.
  virtual void OnInitialized(const std::string& protocolVersion) { (void)protocolVersion; }

  // Ends the channel; no handler runs after it returns.
  virtual base::Status Close() = 0;

  // The server-issued session id, where the transport has one.
  virtual std::string SessionId() const { return {}; }
};

}  // namespace corvd::mcp
