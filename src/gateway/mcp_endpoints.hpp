#pragma once
// McpEndpoints: the gateway's MCP routes for the clients of the proxy servers: /mcp/{serverID}
// (streamable HTTP) and /sse/{serverID} (legacy SSE), each found by server id on every request,
// behind the Origin guard. It keeps the upstream connection of every client session (of these
// routes and of the agent endpoint, which shares the registry) and each server's cap on them.
#include <memory>
#include <string>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/optional_ref.hpp"
#include "gateway/config.hpp"
#include "gateway/session_registry.hpp"
#include "gateway/upstream_limit.hpp"
#include "http/router.hpp"
#include "mcp/server.hpp"

namespace corvd::db {
class DBTX;
}
namespace corvd::oauth {
class OAuthManager;
}

namespace corvd::gateway {

class ServerLogs;
class UpstreamSet;

class McpEndpoints {
 public:
  // What the endpoints use: the set whose proxies they serve (and whose credentials and
  // connection state a session's connection takes), and what a session's connection is opened
  // with.
  struct Uses {
    UpstreamSet& upstreams;
    ServerLogs& logs;
    base::OptionalRef<oauth::OAuthManager> oauth;
    base::OptionalRef<db::DBTX> dbWrite;
    base::OptionalRef<identity::CGPKeyStore> cgpKeys;
    std::string version;
    LineLogger logger;
  };
  explicit McpEndpoints(Uses uses);
  McpEndpoints(const McpEndpoints&) = delete;
  McpEndpoints& operator=(const McpEndpoints&) = delete;

  // Mounts /mcp/{serverID} and /sse/{serverID}; the in-daemon control-plane server (when given)
  // at /mcp/corvendal.
  void MountRoutes(http::Router& router, http::Handler controlPlane = {});

  // The upstream connection of every client session.
  SessionRegistry& Sessions() { return sessions_; }
  // The cap on each server's live session connections.
  UpstreamLimiter& UpstreamLimit() { return *upstreamLimit_; }

  // ---- the hooks of the proxy servers' client sessions (mcp_sessions.cpp) ----
  // Opens the session's own upstream connection (credentials resolved for its ruleset) under the
  // server's cap; a session of the agent endpoint brings its own.
  void onRegisterSession(const base::Context& ctx, const ServerConfig& published,
                         const std::shared_ptr<mcp::ClientSession>& session);
  void onUnregisterSession(const ServerConfig& cfg, const std::shared_ptr<mcp::ClientSession>& session);
  // Forwards a tools/call on the calling session's upstream connection.
  base::Result<mcp::CallToolResult> forwardToolCall(const base::Context& ctx, const mcp::CallToolRequest& req);

  // ---- the routes ----
  // Takes a place under the server's cap for the session the request opens (when it opens
  // one) and hands it to the register hook through the request's context; past the cap, answers
  // the refusal itself and returns false.
  bool reserveSessionUpstream(http::ResponseWriter& w, http::Request& req, const std::string& serverId,
                              bool opensSession);
  static bool opensSession(http::Request& req);
  void dispatch(http::ResponseWriter& w, http::Request& req);
  void dispatchSSE(http::ResponseWriter& w, http::Request& req);
  void dispatchSSEMessage(http::ResponseWriter& w, http::Request& req);

 private:
  void log(std::string_view line) const;

  UpstreamSet& upstreams_;
  ServerLogs& logs_;
  const base::OptionalRef<oauth::OAuthManager> oauth_;
  const base::OptionalRef<db::DBTX> dbWrite_;
  const base::OptionalRef<identity::CGPKeyStore> cgpKeys_;
  const std::string version_;
  const LineLogger logger_;

  // Shared with the leases it hands out, which may outlive the endpoints.
  const std::shared_ptr<UpstreamLimiter> upstreamLimit_ = UpstreamLimiter::Create();
  SessionRegistry sessions_;
};

}  // namespace corvd::gateway
