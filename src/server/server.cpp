#include "server/server.hpp"

#include <cstdio>

#include "gateway/hostcheck.hpp"
#include "http/middleware.hpp"
#include "http/reply.hpp"
#include "server/crosssite.hpp"
#include "server/handlers.hpp"
#include "server/routes.hpp"
#include "server/ui.hpp"

namespace corvd::server {

Server::Server(Deps deps)
    : cfg_{std::move(deps.addr), std::move(deps.version), std::move(deps.workerBaseURL), std::move(deps.dataDir)},
      database_(deps.database),
      discoveryWarnings_(std::move(deps.discoveryWarnings)),
      clientDiscoveryStates_(std::move(deps.clientDiscoveryStates)),
      mountGatewayRoutes_(std::move(deps.mountGatewayRoutes)),
      installer_(autostart::New()),
      secretStore_(deps.secretStore),
      oauthManager_(deps.oauthManager),
      hub_(std::move(deps.hub)),
      registry_(std::move(deps.registry)),
      projectSync_(std::move(deps.projectSync)),
      gateway_(deps.gateway) {}

void Server::SetListenAddr(const std::string& addr) {
  cfg_.Addr = addr;
  auto colon = addr.rfind(':');
  if (colon != std::string::npos) port_.store(std::atoi(addr.c_str() + colon + 1));
}

namespace {

void RequestLogLine(const std::string& line) {
  std::fprintf(stdout, "%s\n", line.c_str());
  std::fflush(stdout);
}

void NotImplemented(http::ResponseWriter& w, http::Request&) { http::WriteJSONError(w, 501, "not implemented"); }

http::Handler CoreHandler(Server& s, std::string_view name, const std::string& version) {
  using namespace std::placeholders;
  if (name == "healthHandler") return HealthHandler(version);
  if (name == "handleGetStatus") return [&s](auto& w, auto& r) { s.handleGetStatus(w, r); };
  if (name == "handleServiceStatus") return [&s](auto& w, auto& r) { s.handleServiceStatus(w, r); };
  if (name == "handleServiceInstall") return [&s](auto& w, auto& r) { s.handleServiceInstall(w, r); };
  if (name == "handleServiceUninstall") return [&s](auto& w, auto& r) { s.handleServiceUninstall(w, r); };
  if (name == "handleActivityWS") return [&s](auto& w, auto& r) { s.handleActivityWS(w, r); };
  if (name == "handleDevBroadcast") return [&s](auto& w, auto& r) { s.handleDevBroadcast(w, r); };
  if (name == "handleListPendingApprovals") return [&s](auto& w, auto& r) { s.handleListPendingApprovals(w, r); };
  if (name == "handleListRecentDecisions") return [&s](auto& w, auto& r) { s.handleListRecentDecisions(w, r); };
  if (name == "handleDecision") return [&s](auto& w, auto& r) { s.handleDecision(w, r); };
  if (name == "handlePendingCount") return [&s](auto& w, auto& r) { s.handlePendingCount(w, r); };
  if (name == "handleApprovalAction") return [&s](auto& w, auto& r) { s.handleApprovalAction(w, r); };
  if (name == "handleShimConfig") return [&s](auto& w, auto& r) { s.handleShimConfig(w, r); };
  return NotImplemented;
}

bool IsNestedRoot(std::string_view path) {
  for (auto root : NestedGroupRoots())
    if (root == path) return true;
  return false;
}

}  // namespace

std::pair<std::unique_ptr<http::Router>, std::unique_ptr<Server>> New(Deps deps) {
  auto srv = std::make_unique<Server>(std::move(deps));
  auto router = std::make_unique<http::Router>();
  router->Use(gateway::HostCheckMiddleware());
  router->Use(http::RequestID());
  router->Use(http::RequestLogger(RequestLogLine));
  // Refuses cross-site requests on /api and /agent before any handler runs.
  router->Use(CrossSiteGuard([s = srv.get()] { return s->Port(); }));

  for (const auto& route : APIRoutes()) {
    if (route.owner == RouteOwner::GatewayOnly && !srv->HasGateway()) continue;
    http::Handler h = route.owner == RouteOwner::Core ? CoreHandler(*srv, route.handler, srv->cfg().Version)
                                                      : http::Handler(NotImplemented);
    router->Handle(route.method, route.path, h);
    if (IsNestedRoot(route.path)) router->Handle(route.method, std::string(route.path) + "/", h);
  }
  router->Get("/dev/alerts", NotImplemented);
  router->Get("/.well-known/cgp-jwks.json", [s = srv.get()](auto& w, auto& r) { s->handleJWKS(w, r); });
  if (srv->mountGatewayRoutes_) srv->mountGatewayRoutes_(*router);
  mountUI(*router);
  return {std::move(router), std::move(srv)};
}

}  // namespace corvd::server
