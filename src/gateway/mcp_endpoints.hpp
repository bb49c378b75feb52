#pragma once
// McpEndpoints: the gateway's MCP routes for the clients of the proxy servers: /mcp/{serverID}
// (streamable HTTP) and /sse/{serverID} (legacy SSE), each found by server id on every request,
// behind the Origin guard. A request that opens a session takes its place under the server's
// cap here; the session's upstream connection is the session part's (SessionUpstreams). A
// request through an exec session's door runs under the session's governance
// (SessionGovernance), and posts only into legacy SSE sessions its own session opened.
#include <optional>
#include <string>

#include "gateway/config.hpp"
#include "gateway/upstream_limit.hpp"
#include "http/router.hpp"

namespace corvd::gateway {

class SessionGovernance;
class SessionUpstreams;
class UpstreamSet;

class McpEndpoints {
 public:
  // What the endpoints use: the set whose proxies they serve, the sessions' upstream
  // connections, whose cap a request that opens a session is counted against, and what governs
  // the requests of exec sessions.
  struct Uses {
    UpstreamSet& upstreams;
    SessionUpstreams& sessions;
    const SessionGovernance& governance;
  };
  explicit McpEndpoints(Uses uses);
  McpEndpoints(const McpEndpoints&) = delete;
  McpEndpoints& operator=(const McpEndpoints&) = delete;

  // Mounts /mcp/{serverID} and /sse/{serverID}; the in-daemon control-plane server (when given)
  // at /mcp/corvendal.
  void MountRoutes(http::Router& router, http::Handler controlPlane = {});

 private:
  // Takes a place under the server's cap for the session a streamable-HTTP request opens (when
  // it opens one) and hands it to the session's register hook through the request's context;
  // past the cap, answers the refusal itself and returns false.
  bool reserveSessionUpstream(http::ResponseWriter& w, http::Request& req, const std::string& serverId,
                              bool opensSession);
  static void handOver(http::Request& req, UpstreamLease lease);
  static bool opensSession(http::Request& req);
  void dispatch(http::ResponseWriter& w, http::Request& req);
  void dispatchSSE(http::ResponseWriter& w, http::Request& req);
  void dispatchSSEMessage(http::ResponseWriter& w, http::Request& req);
  // Puts the governance of an exec session's request for a server of client in its context;
  // answers the refusal itself and returns false when it has none.
  bool governFor(http::ResponseWriter& w, http::Request& req, const std::optional<ServerConfig>& cfg) const;

  UpstreamSet& upstreams_;
  SessionUpstreams& sessions_;
  const SessionGovernance& governance_;
};

}  // namespace corvd::gateway
