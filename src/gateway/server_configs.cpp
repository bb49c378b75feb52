#include "gateway/server_configs.hpp"

namespace corvd::gateway {

std::vector<ServerConfig> BuildGatewayConfigs(const std::vector<db::Server>& rows) {
  std::vector<ServerConfig> out;
  for (const auto& row : rows) {
    ServerConfig cfg;
    cfg.ID = row.id;
    cfg.Name = row.name;
    cfg.Client = row.client;
    cfg.Transport = row.transport;
    // A row rewired to the shim launches what it stands in for.
    cfg.Command = row.LaunchCommand();
    cfg.Args = row.LaunchArgs();
    cfg.Env = row.LaunchEnv();
    if (row.url.Valid) cfg.URL = row.url.String;
    cfg.Headers = row.HeaderMap();
    if (cfg.Command.empty() && cfg.URL.empty()) continue;
    out.push_back(std::move(cfg));
  }
  return out;
}

}  // namespace corvd::gateway
