#pragma once
// Client sessions as the server sees them, and the context values that carry a session and
// the request being served to tool handlers.
#include <boost/json.hpp>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/context.hpp"
#include "mcp/jsonrpc.hpp"
#include "mcp/signal.hpp"
#include "mcp/types.hpp"

namespace corvd::mcp {

// One client's session with a server. Transports subclass it to say how a message reaches
// the client outside of a request's reply.
class ClientSession {
 public:
  explicit ClientSession(std::string id);
  virtual ~ClientSession();
  ClientSession(const ClientSession&) = delete;
  ClientSession& operator=(const ClientSession&) = delete;

  const std::string& SessionId() const { return id_; }

  // Hands a message (a notification, a server request) to the client. False when the
  // session cannot take it now: its queue is full, no stream is open, or it has ended.
  virtual bool Deliver(const Message& m) = 0;

  // What the client said in its initialize request.
  bool Initialized() const;
  std::string ProtocolVersion() const;
  Implementation ClientInfo() const;
  boost::json::object ClientCapabilities() const;

  // Done once the session has ended (unregistered, swept, its stream closed); the calls
  // in flight in the session are cancelled with it.
  const base::Context& Context() const { return ctx_; }
  bool Ended() const { return ctx_.Done(); }

  // Used by the server.
  void RecordInitialize(std::string protocolVersion, Implementation client, boost::json::object capabilities);
  void RecordInitialized();
  void TrackCall(const std::string& key, base::CancelFunc cancel);
  void UntrackCall(const std::string& key);
  bool CancelCall(const std::string& key);
  // Ends the session: cancels its context and so every call in flight.
  void End();

 private:
  const std::string id_;
  base::Context ctx_;
  base::CancelFunc cancel_;

  mutable std::mutex mu_;
  bool initialized_ = false;
  std::string protocolVersion_;
  Implementation clientInfo_;
  boost::json::object capabilities_;
  std::map<std::string, base::CancelFunc> calls_;
};

// A session that lives inside this process: messages for the client wait in a bounded queue
// that the owner reads.
class InProcessSession : public ClientSession {
 public:
  static constexpr std::size_t kDefaultQueueSize = 100;
  explicit InProcessSession(std::string id, std::size_t queueSize = kDefaultQueueSize);

  bool Deliver(const Message& m) override;

  // The next queued message; nullopt when ctx ends first or the session has ended and the
  // queue is empty.
  std::optional<Message> Next(const base::Context& ctx);
  std::optional<Message> TryNext();
  std::size_t Queued() const;

 private:
  const std::size_t capacity_;
  std::shared_ptr<Signal> sig_;  // guards queue_; woken by context callbacks
  std::deque<Message> queue_;
  base::DoneRegistration endReg_;
};

// The request a handler serves.
struct RequestInfo {
  RequestId id;
  std::string method;
};

// Delivers a message into the reply of the request being served (an SSE-framed reply, the
// stdio stream); set by transports that can do so.
using ReplyNotifier = std::function<bool(const Message&)>;

base::Context WithSession(const base::Context& ctx, std::shared_ptr<ClientSession> session);
// The session the context's request belongs to; nullptr when none.
std::shared_ptr<ClientSession> SessionFromContext(const base::Context& ctx);

base::Context WithReplyNotifier(const base::Context& ctx, ReplyNotifier notifier);
const ReplyNotifier* ReplyNotifierFromContext(const base::Context& ctx);

base::Context WithRequestInfo(const base::Context& ctx, RequestInfo info);
const RequestInfo* RequestFromContext(const base::Context& ctx);

}  // namespace corvd::mcp
