// The shim's question at start: how its server is routed.
#include "base/log.hpp"
#include "db/queries_servers.hpp"
#include "server/api/groups.hpp"
#include "server/server.hpp"
#include "team/team_service.hpp"

namespace corvd::server {

namespace {

struct ShimConfigReply {
  std::string routing_mode = "standard";
  std::optional<std::string> worker_url;  // audited routing through an organisation only
};
BOOST_DESCRIBE_STRUCT(ShimConfigReply, (), (routing_mode, worker_url))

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
  const std::string domain = team::TeamServiceDomain();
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
