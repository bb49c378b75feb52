#pragma once
// ProjectWatch: the project folders and client configuration files the gateway watches. The
// first shim session in a folder new to the store records it as a draft project; a project's
// own MCP files and the AI clients' own configuration files are read when they change, their
// new servers stored and the changed ones set up again through the reload callback.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/optional_ref.hpp"
#include "base/task_group.hpp"
#include "db/db.hpp"
#include "gateway/config.hpp"
#include "gateway/dependencies.hpp"

namespace corvd::discovery {
struct GlobalConfigEntry;
}
namespace corvd::policy {
class RulesetResolver;
}

namespace corvd::gateway {

class ProjectWatcher;
class GlobalWatcher;

// True when dir names the user's home folder (links resolved): never a project.
bool IsHomeFolder(const std::string& dir);

class ProjectWatch {
 public:
  // Sets the servers up again from their rows after their launch data changed.
  using ReloadFn = std::function<void(const base::Context& ctx, const std::vector<std::string>& serverIds)>;
  // Nothing is watched until Start. Without a store nothing is detected, read or stored.
  // secrets (absent: no vault) says what the rows' vault references stand for.
  ProjectWatch(base::OptionalRef<db::DB> database, base::OptionalRef<policy::RulesetResolver> resolver, HubSink hub,
               WatchDelays delays, ReloadFn reload, base::OptionalRef<secrets::SecretStore> secrets = {});
  ~ProjectWatch();
  ProjectWatch(const ProjectWatch&) = delete;
  ProjectWatch& operator=(const ProjectWatch&) = delete;

  // With a store: watches the folders of the clients' own configuration files; once.
  void Start();
  // Stops both watchers, cuts the probes of found servers short and waits (5 s at most) for the
  // scans and probes they started; the owner calls it before anything the reload callback uses
  // goes away.
  void Stop();

  // Records a folder new to the store as a draft project, announces it, registers the servers
  // of its own MCP files (pending activation) and watches those files.
  void autoDetectProject(const std::string& dir, const std::string& client, const std::string& serverId);
  // A project the user added or confirmed: its own MCP files are read now (their servers stored
  // pending activation) and watched from now on.
  void ScanProjectFolder(const std::string& dir);
  // Holds the project scans that file changes ask for until released (tests, to land a burst).
  void HoldProjectScans(bool held);

 private:
  ProjectWatcher* getOrCreateGhostWatcher();
  void scanProjectLocalMCPs(const std::string& dir);
  void scanGlobalClientConfig(const discovery::GlobalConfigEntry& entry);
  // Probes the stdio servers of these new rows in the background ("checking" until each ends)
  // and records whether each connected, as start-up does for the servers it finds.
  void probeFoundServers(const std::vector<std::string>& ids);

  const base::OptionalRef<db::DB> database_;
  const base::OptionalRef<policy::RulesetResolver> resolver_;
  const HubSink hub_;
  const WatchDelays delays_;
  const ReloadFn reload_;
  const base::OptionalRef<secrets::SecretStore> secrets_;

  // The first scan of each detected project.
  base::TaskGroup watchTasks_;
  // The probes of servers found while running; a stop cuts them short.
  base::TaskGroup probeTasks_;
  std::mutex mu_;  // the watchers
  std::unique_ptr<ProjectWatcher> ghostWatcher_;
  std::unique_ptr<GlobalWatcher> globalWatcher_;
};

}  // namespace corvd::gateway
