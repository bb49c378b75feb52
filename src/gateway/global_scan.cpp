// The global client-configuration watcher: servers the user adds later to an AI client's own
// configuration are recorded (not set up, not rewritten) shortly after the file changes.
#include <boost/json.hpp>

#include "base/log.hpp"
#include "db/queries_servers.hpp"
#include "discovery/discovery.hpp"
#include "gateway/found_servers.hpp"
#include "gateway/gateway.hpp"
#include "gateway/global_watcher.hpp"
#include "gateway/server_configs.hpp"

namespace corvd::gateway {

void Gateway::startGlobalWatcher() {
  std::unique_lock lk(mu_);
  if (globalWatcher_) return;
  auto watcher = GlobalWatcher::Create(
      [this](const discovery::GlobalConfigEntry& entry) { scanGlobalClientConfig(entry); }, globalScanDelay_);
  if (!watcher) {
    base::log::Printf("global_watcher: init: {}", watcher.error().Message());
    return;
  }
  auto [dirs, byDir] = discovery::ResolveGlobalConfigDirs(discovery::StandardLogger());
  (*watcher)->Setup(dirs, byDir);
  globalWatcher_ = std::move(*watcher);
  globalWatcher_->Start();
}

void Gateway::scanGlobalClientConfig(const discovery::GlobalConfigEntry& entry) {
  if (!database_) return;
  const auto ctx = base::Context::Background();
  const auto& d = entry.Descriptor;
  auto parsed = discovery::ParseByDescriptor(d, discovery::StandardLogger());
  if (parsed.error) {
    base::log::Printf("global_scan: {}: parse error: {}", d.name, parsed.error->Message());
    return;
  }
  if (parsed.servers.empty()) return;
  auto rows = db::ServerQueries(database_->Read()).ListServers(ctx);
  if (!rows) {
    base::log::Printf("global_scan: list servers: {}", rows.error().Message());
    return;
  }
  // The user's own client files: stored active, as start-up discovery stores them.
  FoundServerRules rules{d.id, std::string(kActivationActive)};
  std::vector<std::string> changed;
  int count = RegisterFoundServers(ctx, *database_, parsed.servers, *rows, rules, &changed);
  if (!changed.empty()) {
    base::log::Printf("global_scan: {}: updated {} changed server(s)", d.name, changed.size());
    reloadUpstreams(ctx, changed);
    sendHub("server.updated",
            boost::json::object{
                {"client", d.id}, {"count", static_cast<int64_t>(changed.size())}, {"source", "global_config"}});
  }
  if (count == 0) return;
  base::log::Printf("global_scan: {}: discovered {} new server(s)", d.name, count);
  sendHub("server.registered", boost::json::object{{"client", d.id}, {"count", count}, {"source", "global_config"}});
}

void Gateway::reloadUpstreams(const base::Context& ctx, const std::vector<std::string>& serverIds) {
  if (!database_) return;
  for (const auto& id : serverIds) {
    auto row = db::ServerQueries(database_->Read()).GetServer(ctx, id);
    if (!row) continue;
    auto configs = BuildGatewayConfigs({*row});
    if (!configs.empty()) AddServer(ctx, configs.front());
  }
}

}  // namespace corvd::gateway
