/*
 * Connects a client to a Server in the same process without any wire format. Send runs the request
 * on the caller's thread and passes the reply to onMessage before it returns, while a pump thread
 * passes on what the server queues in the session. Start must succeed before Send, and after Close
 * every Send fails.
 */
#include "mcp/inprocess.hpp"

#include "base/uuid.hpp"

namespace corvd::mcp {

InProcessTransport::InProcessTransport(Server& server, std::string sessionId, std::size_t queueSize)
    : server_(server), id_(sessionId.empty() ? base::NewUUIDv4() : std::move(sessionId)), queueSize_(queueSize) {}

InProcessTransport::~InProcessTransport() {
  (void)Close();
}

base::Status InProcessTransport::Start(const base::Context& ctx, TransportHandlers handlers) {
  handlers_ = std::move(handlers);
  session_ = std::make_shared<InProcessSession>(id_, queueSize_);
  // Dropping the session makes Send report "not open" and leaves Close with nothing to unregister
  // or join.
  if (auto st = server_.RegisterSession(ctx, session_); !st) {
    session_.reset();
    return st;
  }
  // Messages the server sends outside a reply wait in the session's queue until we pass them on.
  pump_ = std::jthread([this](const std::stop_token& st) {
    // Next waits on a Context, not on a stop token, so the callback turns a stop request into a
    // cancellation that ends the loop.
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    std::stop_callback onStop(st, [c = cancel] { c(); });
    while (auto m = session_->Next(ctx)) {
      if (handlers_.onMessage) handlers_.onMessage(std::move(*m));
    }
  });
  return base::Ok();
}

base::Status InProcessTransport::Send(const base::Context& ctx, const Message& msg) {
  if (!session_ || closed_) return base::Fail("in-process transport: not open", base::ErrorKind::Unavailable);
  base::Context reqCtx = WithSession(ctx, session_);
  // Notifications sent while the request is served reach the client before the reply.
  reqCtx = WithReplyNotifier(reqCtx, [this](const Message& m) {
    if (handlers_.onMessage) handlers_.onMessage(m);
    return true;
  });
  if (auto reply = server_.HandleMessage(reqCtx, msg); reply && handlers_.onMessage) {
    handlers_.onMessage(std::move(*reply));
  }
  return base::Ok();
}

base::Status InProcessTransport::Close() {
  if (closed_ || !session_) {
    closed_ = true;
    return base::Ok();
  }
  closed_ = true;
  server_.UnregisterSession(base::Context::Background(), id_);
  pump_.request_stop();
  // Joining first means the pump delivers no message after onClose.
  if (pump_.joinable()) pump_.join();
  if (handlers_.onClose) handlers_.onClose(base::Error("in-process transport closed", base::ErrorKind::Unavailable));
  return base::Ok();
}

}  // namespace corvd::mcp
