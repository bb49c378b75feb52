// The shim's question at start: how its server is routed.
#include <boost/json.hpp>
#include <cstdlib>

#include "base/log.hpp"
#include "db/queries.hpp"
#include "gateway/cgp_keys.hpp"
#include "gateway/gateway.hpp"
#include "http/reply.hpp"
#include "server/server.hpp"

namespace corvd::server {

namespace {

// The domain under which each organisation of the hosted team service has its host; without
// one, no worker address can be named.
std::string TeamServiceDomain() {
  const char* d = std::getenv("CORVD_TEAM_SERVICE_DOMAIN");
  return d ? std::string(d) : std::string();
}

}  // namespace

void Server::handleShimConfig(http::ResponseWriter& w, http::Request& r) {
  const std::string serverId(r.Param("serverID"));
  boost::json::object reply{{"routing_mode", "standard"}};
  if (!database_) {
    http::WriteJSON(w, 200, reply);
    return;
  }
  auto routing = db::GetServerRoutingMode(r.Context(), database_->Read(), serverId);
  if (!routing) {
    base::log::Printf("handleShimConfig: db error for server {}: {}", serverId, routing.error().Message());
    http::WriteJSON(w, 200, reply);
    return;
  }
  reply["routing_mode"] = routing->routing_mode;
  const std::string domain = TeamServiceDomain();
  if (routing->routing_mode == "audited" && !routing->org_subdomain.empty() && !domain.empty())
    reply["worker_url"] = "https://" + routing->org_subdomain + "." + domain + "/mcp/" + serverId;
  http::WriteJSON(w, 200, reply);
}

void Server::handleJWKS(http::ResponseWriter& w, http::Request& r) {
  gateway::CGPKeyStore* keys = gateway_ ? gateway_->CGPKeyStore() : nullptr;
  if (!keys) {
    w.Header().Set("Content-Type", "application/json");
    w.WriteHeader(404);
    (void)w.Write(R"({"error":"CGP key not initialized"})");
    return;
  }
  keys->JWKSHandler(w, r);
}

}  // namespace corvd::server
