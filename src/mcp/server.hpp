#pragma once
// The MCP server core: tools with handlers, a tool filter on tools/list, a tool-call
// middleware chain, session registration with hooks, and HandleMessage, which every transport
// (stdio, streamable HTTP, SSE, in-process) feeds.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "mcp/jsonrpc.hpp"
#include "mcp/session.hpp"
#include "mcp/types.hpp"

namespace corvd::mcp {

// A tool's handler. An error becomes a JSON-RPC error -32603 whose message is the error's
// text; a result with "isError" reaches the client as a normal answer.
using ToolHandler = std::function<base::Result<CallToolResult>(const base::Context&, const CallToolRequest&)>;
// Wraps the next handler; the first middleware added is the outermost.
using ToolMiddleware = std::function<ToolHandler(ToolHandler next)>;
// Called with the registered tools (in registration order) on every tools/list; returns the
// list to send.
using ToolFilter = std::function<std::vector<Tool>(const base::Context&, std::vector<Tool>)>;
// Called with the context of the request that registered or ended the session (the sweeper's
// own context for an idle sweep).
using SessionHook = std::function<void(const base::Context&, const std::shared_ptr<ClientSession>&)>;
// A register hook that may refuse the session: its failure undoes the registration and is what
// the request that opened the session is answered with.
using SessionAdmission = std::function<base::Status(const base::Context&, const std::shared_ptr<ClientSession>&)>;

struct ServerOptions {
  // Announced in the tools capability; when on, sessions hear of tool changes.
  bool toolsListChanged = false;
  std::string instructions;
  // Tools per tools/list page; 0 sends every tool on one page.
  std::size_t toolsPageSize = 0;
};

class Server {
 public:
  explicit Server(Implementation info, ServerOptions options = {});
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  const Implementation& Info() const { return info_; }
  const ServerOptions& Options() const { return options_; }

  // Adds a tool, or replaces the definition and handler of a tool of the same name in place.
  void AddTool(Tool tool, ToolHandler handler);
  void DeleteTools(std::span<const std::string> names);
  // The registered tools in registration order.
  std::vector<Tool> Tools() const;

  void AddToolFilter(ToolFilter filter);
  void UseToolMiddleware(ToolMiddleware middleware);
  void OnRegisterSession(SessionHook hook);
  // Runs before the register hooks; a refusal leaves the session unregistered (no unregister
  // hook runs for it).
  void OnAdmitSession(SessionAdmission hook);
  void OnUnregisterSession(SessionHook hook);

  // Registers a session and runs the admission and register hooks. A session id already held,
  // or a session an admission hook refuses, is refused.
  base::Status RegisterSession(const base::Context& ctx, std::shared_ptr<ClientSession> session);
  // Removes the session, runs the unregister hooks and ends it. Unknown ids are ignored.
  void UnregisterSession(const base::Context& ctx, std::string_view sessionId);
  std::shared_ptr<ClientSession> FindSession(std::string_view sessionId) const;
  std::vector<std::shared_ptr<ClientSession>> Sessions() const;

  // Handles one message of the session that ctx carries (WithSession; none is allowed) and
  // returns the reply to send: a result or error for requests and for undecodable text,
  // nothing for notifications and responses.
  std::optional<Message> HandleMessage(const base::Context& ctx, std::string_view raw);
  std::optional<Message> HandleMessage(const base::Context& ctx, const Message& msg);

  // Sends a notification to the client whose request ctx serves: into that request's reply
  // when the transport can, else through the session. False when it could not be delivered.
  bool SendNotificationToClient(const base::Context& ctx, std::string_view method, boost::json::object params = {});
  // Sends a notification to every initialized session; returns how many took it.
  std::size_t SendNotificationToAll(std::string_view method, boost::json::object params = {});

  // Limits on messages that transports decode.
  DecodeLimits Limits() const { return limits_; }
  void SetLimits(DecodeLimits limits) { limits_ = limits; }

 private:
  struct Entry {
    Tool tool;
    ToolHandler handler;
  };

  Message HandleRequest(const base::Context& ctx, const Request& req, const std::shared_ptr<ClientSession>& session);
  void HandleNotification(const Notification& n, const std::shared_ptr<ClientSession>& session);
  Message Initialize(const Request& req, const std::shared_ptr<ClientSession>& session);
  Message ListTools(const base::Context& ctx, const Request& req);
  Message CallTool(const base::Context& ctx, const Request& req);
  void ToolsChanged();

  const Implementation info_;
  const ServerOptions options_;
  DecodeLimits limits_;

  mutable std::shared_mutex mu_;
  std::vector<std::string> order_;
  std::map<std::string, Entry, std::less<>> tools_;
  std::vector<ToolFilter> filters_;
  std::vector<ToolMiddleware> middleware_;
  std::vector<SessionAdmission> onAdmit_;
  std::vector<SessionHook> onRegister_;
  std::vector<SessionHook> onUnregister_;

  mutable std::shared_mutex sessionsMu_;
  std::map<std::string, std::shared_ptr<ClientSession>, std::less<>> sessions_;
};

// The request a notifications/cancelled names; nullopt for another notification or one whose
// "requestId" is missing or of a type ids may not have.
std::optional<RequestId> CancelledRequest(const Notification& n);

}  // namespace corvd::mcp
