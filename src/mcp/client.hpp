#pragma once
// The MCP client: one session with one server over any ClientTransport. Many calls may be in
// flight at once; replies find their caller by id. Each call waits under its own Context.
// Requests from the server are answered: ping with an empty result, anything else with -32601,
// so a server never waits on us for an answer.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "mcp/jsonrpc.hpp"
#include "mcp/transport.hpp"
#include "mcp/types.hpp"

namespace corvd::mcp {

using NotificationHook = std::function<void(const Notification&)>;

class Client {
 public:
  explicit Client(std::unique_ptr<ClientTransport> transport);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Opens the transport. Initialize calls it when it has not run yet.
  base::Status Start(const base::Context& ctx);

  // The handshake: initialize, a check of the server's protocol version against the versions
  // this library speaks, then notifications/initialized. The caller closes the client when it
  // fails.
  base::Result<InitializeResult> Initialize(const base::Context& ctx, const Implementation& clientInfo,
                                            std::string_view protocolVersion = kLatestProtocolVersion,
                                            boost::json::object capabilities = {});

  // One page of tools; an empty cursor asks for the first.
  base::Result<ListToolsResult> ListTools(const base::Context& ctx, std::string_view cursor = {});
  // Every page, following nextCursor; ctx is checked between pages.
  base::Result<std::vector<Tool>> ListAllTools(const base::Context& ctx);
  base::Result<CallToolResult> CallTool(const base::Context& ctx, const CallToolRequest& request);
  base::Status Ping(const base::Context& ctx);

  // Any request. A JSON-RPC error reply becomes an Error with the server's message.
  base::Result<boost::json::value> Call(const base::Context& ctx, std::string_view method,
                                        std::optional<boost::json::value> params = std::nullopt);
  // Any request; the reply as it came (Response or ErrorResponse).
  base::Result<Message> CallRaw(const base::Context& ctx, std::string_view method,
                                std::optional<boost::json::value> params = std::nullopt);
  base::Status Notify(const base::Context& ctx, std::string_view method,
                      std::optional<boost::json::value> params = std::nullopt);

  // Hooks run, in order, for every notification from the server, on the transport's thread.
  void OnNotification(NotificationHook hook);

  // Closes the transport and fails the calls still waiting. Safe to call more than once.
  base::Status Close();
  bool Closed() const { return closed_.load(); }

  std::string SessionId() const { return transport_->SessionId(); }
  // The server's answer to initialize (empty before it).
  InitializeResult ServerInitialize() const;

 private:
  struct Pending {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<Message> reply;
    std::optional<base::Error> failure;
  };

  void Dispatch(Message m);
  void TransportClosed(const base::Error& err);
  void FailAll(const base::Error& err);
  void AnswerServerRequest(const Request& req);
  void SendCancelled(const RequestId& id, const base::Error& why);
  void Enqueue(Message m);
  void WorkerLoop(std::stop_token st);

  std::unique_ptr<ClientTransport> transport_;
  std::atomic<int64_t> nextId_{1};
  std::atomic<bool> started_{false};
  std::atomic<bool> closed_{false};
  std::mutex startMu_;

  std::mutex pendingMu_;
  std::unordered_map<std::string, std::shared_ptr<Pending>> pending_;
  std::optional<base::Error> closedWith_;

  mutable std::mutex hooksMu_;
  std::vector<NotificationHook> hooks_;
  InitializeResult serverInit_;

  // Sends replies to server requests and cancellation notices off the transport's thread.
  std::mutex outMu_;
  std::condition_variable_any outCv_;
  std::deque<Message> outbox_;
  std::jthread worker_;
};

}  // namespace corvd::mcp
