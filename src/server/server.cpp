/*
 * Builds the REST server: the Server object takes over its dependencies, and New sets up the
 * router around it. New installs the middleware, then joins the route table with the rows the
 * handler groups built, by method and path. Table routes without a row answer 501, and rows
 * without a table entry are mounted afterwards. The handlers and the cross-site guard hold a raw
 * pointer to the Server, so it must outlive the router's last request.
 */
#include "server/server.hpp"

#include <cstdio>
#include <map>
#include <set>

#include "gateway/settings_changed.hpp"
#include "http/middleware.hpp"
#include "http/reply.hpp"
#include "server/api/groups.hpp"
#include "server/crosssite.hpp"
#include "server/hostcheck.hpp"
#include "server/routes.hpp"
#include "server/sandboxed_peer.hpp"
#include "server/ui.hpp"

namespace corvd::server {

Server::Server(Deps deps)
    : cfg_{std::move(deps.addr), std::move(deps.version), std::move(deps.workerBaseURL), std::move(deps.dataDir)},
      database_(deps.database),
      discoveryWarnings_(std::move(deps.discoveryWarnings)),
      liveDiscovery_(deps.liveDiscovery),
      clientDiscoveryStates_(std::move(deps.clientDiscoveryStates)),
      mountGatewayRoutes_(std::move(deps.mountGatewayRoutes)),
      installer_(autostart::New()),
      secretStore_(deps.secretStore),
      oauthManager_(deps.oauthManager),
      hub_(std::move(deps.hub)),
      registry_(std::move(deps.registry)),
      projectSync_(std::move(deps.projectSync)),
      gateway_(deps.gateway),
      execSessions_(deps.execSessions),
      integrity_(deps.integrity),
      settingsChanged_(deps.settingsChanged),
      policy_(deps.policy),
      resolver_(deps.resolver),
      intercept_(deps.intercept),
      cgpKeys_(deps.cgpKeys),
      catalogue_(deps.catalogue),
      auditWaiting_(std::move(deps.auditWaiting)) {}

Server::~Server() = default;

void Server::SetListenAddr(const std::string& addr) {
  cfg_.Addr = addr;
  auto colon = addr.rfind(':');
  if (colon != std::string::npos) port_.store(std::atoi(addr.c_str() + colon + 1));
}

void Server::SendHub(std::string_view name, const boost::json::value& payload) const {
  // Without a hub this does nothing, and a broadcast that fails is dropped: callers are not told.
  if (hub_) (void)hub_->TryBroadcast(hub::encodeHubMsg(name, payload));
}

void Server::SettingsWritten(const base::Context& ctx, const gateway::SettingsChange& change) const {
  if (settingsChanged_) settingsChanged_->Notify(ctx, change);
}

bool Server::WaitBackground(std::chrono::steady_clock::time_point deadline) {
  return background_.Wait(deadline);
}

namespace {

void RequestLogLine(const std::string& line) {
  std::fprintf(stdout, "%s\n", line.c_str());
  // Flushed per line, since stdout is usually block-buffered when it goes to a pipe or a file.
  std::fflush(stdout);
}

void NotImplemented(http::ResponseWriter& w, http::Request&) {
  http::WriteJSONError(w, 501, "not implemented");
}

bool IsNestedRoot(std::string_view path) {
  for (auto root : NestedGroupRoots())
    if (root == path) return true;
  return false;
}

std::string Key(std::string_view method, std::string_view path) {
  std::string k(method);
  k += ' ';
  k += path;
  return k;
}

}  // namespace

std::pair<std::unique_ptr<http::Router>, std::unique_ptr<Server>> New(Deps deps) {
  auto srv = std::make_unique<Server>(std::move(deps));
  auto router = std::make_unique<http::Router>();
  router->Use(HostCheckMiddleware());
  router->Use(http::RequestID());
  router->Use(http::RequestLogger(RequestLogLine));
  // Refuses cross-site requests on /api and /agent before any handler runs.
  router->Use(CrossSiteGuard([s = srv.get()] { return s->Port(); }));
  router->Use(SandboxedPeerGuard(srv->cfg().DataDir));

  std::map<std::string, const Row*> built;
  const std::vector<Row>& rows = AllRows();
  // The map points into rows, which must not change while New runs. On a duplicate key emplace
  // keeps the first row; the later one stays out of used and reaches the final loop.
  for (const auto& row : rows) built.emplace(Key(row.method, row.path), &row);
  std::set<const Row*> used;

  Server* s = srv.get();
  // A null row means no group built the route: it gets the 501 handler and is recorded as not
  // built. With a row, the row's own handler name is recorded rather than the table's.
  auto mount = [&](std::string_view method, std::string_view path, std::string_view name, const Row* row) {
    http::Handler h = NotImplemented;
    http::RouteOptions opts;
    if (row) {
      h = [s, fn = row->fn](http::ResponseWriter& w, http::Request& r) { fn(*s, w, r); };
      opts = row->opts;
    }
    router->Handle(method, path, h, opts);
    // The slash form shares handler and options but gets no entry of its own in mounted_.
    if (IsNestedRoot(path)) router->Handle(method, std::string(path) + "/", h, opts);
    s->mounted_.push_back(
        {std::string(method), std::string(path), std::string(row ? row->handler : name), row != nullptr});
  };
  for (const auto* table : {&APIRoutes(), &RootRoutes()}) {
    for (const auto& route : *table) {
      auto it = built.find(Key(route.method, route.path));
      const Row* row = it == built.end() ? nullptr : it->second;
      // Must come before the gateway check: a row skipped for want of a gateway would otherwise
      // look unused, and the final loop would mount it after all.
      if (row) used.insert(row);
      if (route.mount == RouteMount::WithGateway && !s->HasGateway()) continue;
      mount(route.method, route.path, route.handler, row);
    }
  }
  // A group's row the table lacks is still served; the route-table test reports it.
  for (const auto& row : rows)
    if (!used.contains(&row)) mount(row.method, row.path, row.handler, &row);

  if (s->mountGatewayRoutes_) s->mountGatewayRoutes_(*router);
  mountUI(*router);
  return {std::move(router), std::move(srv)};
}

}  // namespace corvd::server
