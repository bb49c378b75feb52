// The global client-configuration watcher: servers the user adds later to an AI client's own
// configuration are recorded and set up (not rewritten) shortly after the file changes.
#include <boost/json.hpp>
#include <set>

#include "base/log.hpp"
#include "configwriter/protection_guard.hpp"
#include "db/queries_servers.hpp"
#include "discovery/discovery.hpp"
#include "gateway/found_servers.hpp"
#include "gateway/global_watcher.hpp"
#include "gateway/project_watch.hpp"
#include "gateway/sinks.hpp"
#include "secrets/resolve.hpp"

namespace corvd::gateway {

void ProjectWatch::Start() {
  if (!database_) return;
  std::lock_guard lk(mu_);
  if (globalWatcher_) return;
  auto watcher = GlobalWatcher::Create(
      [this](const discovery::GlobalConfigEntry& entry) { scanGlobalClientConfig(entry); }, delays_.global);
  if (!watcher) {
    base::log::Printf("global_watcher: init: {}", watcher.error().Message());
    return;
  }
  auto [dirs, byDir] = discovery::ResolveGlobalConfigDirs(discovery::StandardLogger());
  (*watcher)->Setup(dirs, byDir);
  globalWatcher_ = std::move(*watcher);
  globalWatcher_->Start();
}

void ProjectWatch::scanGlobalClientConfig(const discovery::GlobalConfigEntry& entry) {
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
  FoundServerRules rules{d.id, std::string(kActivationActive), secrets::ResolverOf(ctx, secrets_.get())};
  std::vector<std::string> changed, added;
  int count = RegisterFoundServers(ctx, *database_, parsed.servers, *rows, rules, &changed, &added);
  // A save made from a text loaded before a protection gives the client its own entry back: the
  // protection is put back, as the next start would.
  std::set<std::string> files;
  for (const auto& s : parsed.servers)
    if (files.insert(s.ConfigPath).second) (void)configwriter::PutBackProtection(ctx, *database_, d.id, s.ConfigPath);
  if (!changed.empty()) {
    base::log::Printf("global_scan: {}: updated {} changed server(s)", d.name, changed.size());
    if (reload_) reload_(ctx, changed);
    OfferHub(hub_, "server.updated",
             boost::json::object{
                 {"client", d.id}, {"count", static_cast<int64_t>(changed.size())}, {"source", "global_config"}});
  }
  if (count == 0) return;
  base::log::Printf("global_scan: {}: discovered {} new server(s)", d.name, count);
  // Set up at once, as a server found at the start is: /mcp/<id> answers from now on.
  if (reload_) reload_(ctx, added);
  OfferHub(hub_, "server.registered",
           boost::json::object{{"client", d.id}, {"count", count}, {"source", "global_config"}});
  probeFoundServers(added);
}

}  // namespace corvd::gateway
