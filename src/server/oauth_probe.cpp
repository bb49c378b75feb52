#include "server/oauth_probe.hpp"

#include "db/queries_servers.hpp"
#include "gateway/gateway.hpp"
#include "gateway/server_configs.hpp"
#include "server/ops/probe.hpp"
#include "server/server.hpp"

namespace corvd::server {

namespace {

// The gateway sets the signed-in server up at once (or again, when its set-up was skipped for
// want of the token), so its endpoints answer without a restart.
void SetUpInGateway(Server& s, const std::string& serverId) {
  gateway::Gateway* gw = s.Gateway();
  db::DB* database = s.Database();
  if (gw == nullptr || database == nullptr) return;
  auto row = db::ServerQueries(database->Read()).GetServer(base::Context::Background(), serverId);
  if (!row) return;
  auto configs = gateway::BuildGatewayConfigs({*row});
  if (!configs.empty()) gw->Upstreams().SetUpSignedIn(configs.front());
}

}  // namespace

oauth::CompletionFunc ProbeOnAuthorized(Server& server, std::string serverId) {
  return [&server, id = std::move(serverId)](const std::optional<base::Error>& err) {
    if (err) return;
    SetUpInGateway(server, id);
    probeServerAsync(server, id);
  };
}

}  // namespace corvd::server
