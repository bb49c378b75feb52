// The shim's question at start: how its server is routed.
#include <cstdlib>

#include "base/log.hpp"
#include "db/queries_servers.hpp"
#include "server/api/groups.hpp"
#include "server/server.hpp"

namespace corvd::server {

namespace {

struct ShimConfigReply {
  std::string routing_mode = "standard";
  std::optional<std::string> worker_url;  // audited routing through an organisation only
};
BOOST_DESCRIBE_STRUCT(ShimConfigReply, (), (routing_mode, worker_url))

// The domain under which each organisation of the hosted team service has its host; without
// one, no worker address can be named.
std::string TeamServiceDomain() {
  const char* d = std::getenv("CORVD_TEAM_SERVICE_DOMAIN");
  return d ? std::string(d) : std::string();
}

// Never fails: the shim always gets a routing mode.
Result<Reply> handleShimConfig(const Ctx& c, NoBody) {
  const std::string serverId(c.Param("serverID"));
  ShimConfigReply reply;
  db::DB* database = c.server.Database();
  if (!database) return Reply::JSON(reply);
  auto routing = db::GetServerRoutingMode(c.Context(), database->Read(), serverId);
  if (!routing) {
    base::log::Printf("handleShimConfig: db error for server {}: {}", serverId, routing.error().Message());
    return Reply::JSON(reply);
  }
  reply.routing_mode = routing->routing_mode;
  const std::string domain = TeamServiceDomain();
  if (routing->routing_mode == "audited" && !routing->org_subdomain.empty() && !domain.empty())
    reply.worker_url = "https://" + routing->org_subdomain + "." + domain + "/mcp/" + serverId;
  return Reply::JSON(reply);
}

}  // namespace

std::vector<Row> ShimRows() {
  return {
      {"GET", "/api/shim/config/{serverID}", "handleShimConfig", Typed(handleShimConfig)},
  };
}

}  // namespace corvd::server
