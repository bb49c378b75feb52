#include "cmd/corvd/daemon/control_plane.hpp"

#include <memory>

#include "base/log.hpp"
#include "controlplane/server.hpp"
#include "mcp/streamable_server.hpp"

namespace corvd::cmd {

namespace {

struct ControlPlane {
  std::unique_ptr<controlplane::Server> server;
  std::unique_ptr<mcp::StreamableHTTPServer> http;  // goes first: it serves the server
  ~ControlPlane() { http.reset(); }
};

}  // namespace

http::Handler BuildControlPlane(ControlPlaneUses uses, const std::string& version) {
  auto plane = std::make_shared<ControlPlane>();
  plane->server = controlplane::Server::New(&uses.database, &uses.policy, uses.intercept.get(), version);
  if (uses.oauth) plane->server->WithOAuthManager(uses.oauth.get());
  auto& gw = uses.gateway;
  plane->server->WithAddServerFn([&gw](const base::Context&, const controlplane::ServerConfig& c) {
    gateway::ServerConfig cfg;
    cfg.ID = c.ID;
    cfg.Name = c.Name;
    cfg.Command = c.Command;
    cfg.Args = c.Args;
    cfg.Transport = c.Transport;
    // The set-up runs in the background under its own limit, past the end of the tool call;
    // a failure there is only logged by the gateway.
    gw.Upstreams().AddServer(base::Context::Background(), cfg);
    return base::Ok();
  });
  plane->server->MCP().UseToolMiddleware(gw.ControlPlaneMiddleware());
  plane->http =
      std::make_unique<mcp::StreamableHTTPServer>(plane->server->MCP(), mcp::StreamableHTTPOptions{.stateless = true});
  base::log::Line("corvd: control plane initialized");
  return [plane](http::ResponseWriter& w, http::Request& r) { plane->http->ServeHTTP(w, r); };
}

}  // namespace corvd::cmd
