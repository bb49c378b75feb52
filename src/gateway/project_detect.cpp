// Project auto-detection: the first shim session in a folder new to the store records it as a
// draft project on the default ruleset, announces it, registers the servers its own MCP files
// declare (pending until the user activates them) and watches those files for more.
#include <boost/json.hpp>
#include <filesystem>

#include "base/log.hpp"
#include "base/uuid.hpp"
#include "db/queries_projects.hpp"
#include "db/queries_servers.hpp"
#include "db/queries_settings.hpp"
#include "discovery/discovery.hpp"
#include "gateway/found_servers.hpp"
#include "gateway/global_watcher.hpp"
#include "gateway/project_watch.hpp"
#include "gateway/project_watcher.hpp"
#include "gateway/sinks.hpp"
#include "notify/notifier.hpp"
#include "platform/paths.hpp"
#include "policy/resolver.hpp"
#include "secrets/resolve.hpp"

namespace corvd::gateway {

bool IsHomeFolder(const std::string& dir) {
  auto home = platform::HomeDir();
  if (!home || home->empty()) return false;
  std::error_code ec1, ec2;
  const auto a = std::filesystem::weakly_canonical(dir, ec1);
  const auto b = std::filesystem::weakly_canonical(*home, ec2);
  if (ec1 || ec2) return dir == *home;
  return a == b;
}

ProjectWatch::ProjectWatch(base::OptionalRef<db::DB> database, base::OptionalRef<policy::RulesetResolver> resolver,
                           HubSink hub, WatchDelays delays, ReloadFn reload,
                           base::OptionalRef<secrets::SecretStore> secrets)
    : database_(database),
      resolver_(resolver),
      hub_(std::move(hub)),
      delays_(delays),
      reload_(std::move(reload)),
      secrets_(secrets) {}

ProjectWatch::~ProjectWatch() {
  Stop();
}

void ProjectWatch::Stop() {
  // Stopped outside the lock: a scan a watcher is running may ask for the ghost watcher.
  std::unique_ptr<GlobalWatcher> globalWatcher;
  std::unique_ptr<ProjectWatcher> ghostWatcher;
  {
    std::lock_guard lk(mu_);
    globalWatcher.swap(globalWatcher_);
    ghostWatcher.swap(ghostWatcher_);
  }
  globalWatcher.reset();
  ghostWatcher.reset();
  // A probe may wait 30 s on a server that never answers: a stop does not.
  (void)probeTasks_.Wait(base::Context::Clock::now());
  (void)watchTasks_.Wait(std::chrono::seconds(5));
  (void)probeTasks_.Wait(std::chrono::seconds(5));
}

void ProjectWatch::ScanProjectFolder(const std::string& dir) {
  if (dir.empty()) return;
  scanProjectLocalMCPs(dir);
  if (auto* watcher = getOrCreateGhostWatcher()) watcher->WatchDir(dir);
}

void ProjectWatch::autoDetectProject(const std::string& dir, const std::string& client, const std::string& serverId) {
  if (!database_) return;
  // A session started in the home folder (a terminal's default) says nothing about a project,
  // and a project there would take in everything below it.
  if (IsHomeFolder(dir)) return;
  const auto ctx = base::Context::Background();
  // A folder inside a project the user confirmed belongs to it already: nothing to ask about.
  auto projects = db::ProjectQueries(database_->Read()).ListProjectPaths(ctx);
  if (!projects) {
    base::log::Printf("project detection: list projects: {}", projects.error().Message());
    return;
  }
  if (*projects)
    for (const auto& p : **projects)
      if (p.status == "active" && policy::PathCovers(p.path, dir)) return;
  const std::string id = base::NewUUIDv4();
  const std::string ruleset = resolver_ ? resolver_->GlobalDefault() : std::string();
  db::ProjectQueries write(database_->Write());
  // A folder that is already a project stops here.
  if (!write.InsertProjectPath(ctx, id, dir, ruleset, "draft")) return;
  (void)write.InsertProjectRuleset(ctx, base::NewUUIDv4(), id, ruleset, 1);
  if (!client.empty())
    (void)write.UpdateProjectPathProvenance(ctx, db::NullString::Of(client), db::NullString::Of(serverId), id);
  // A draft only records the folder for the user to confirm or reject; it steers no session
  // (the resolver learns of it when it is confirmed), so it never overrides a project or a
  // client default the user chose.

  auto notifySetting = db::SettingsQueries(database_->Read()).GetSetting(ctx, "notify_new_projects");
  if (notifySetting && *notifySetting == "false") return;

  // Data members in name order, as the feed's other messages carry them.
  OfferHub(hub_, "project.detected", boost::json::object{{"id", id}, {"path", dir}});
  watchTasks_.Go([this, dir] { scanProjectLocalMCPs(dir); });
  if (auto* watcher = getOrCreateGhostWatcher()) watcher->WatchDir(dir);
  notify::SendNewProjectNotification(dir);
}

ProjectWatcher* ProjectWatch::getOrCreateGhostWatcher() {
  std::lock_guard lk(mu_);
  if (ghostWatcher_) return ghostWatcher_.get();
  auto watcher = ProjectWatcher::Create([this](const std::string& dir) { scanProjectLocalMCPs(dir); }, delays_.project);
  if (!watcher) {
    // The next detection tries again.
    base::log::Printf("ghost_watcher: init: {}", watcher.error().Message());
    return nullptr;
  }
  ghostWatcher_ = std::move(*watcher);
  ghostWatcher_->Start();
  return ghostWatcher_.get();
}

void ProjectWatch::HoldProjectScans(bool held) {
  if (auto* watcher = getOrCreateGhostWatcher()) watcher->HoldScans(held);
}

void ProjectWatch::scanProjectLocalMCPs(const std::string& dir) {
  if (!database_) return;
  const auto ctx = base::Context::Background();
  auto entries = discovery::ScanProjectLocalConfigs(dir);
  if (!entries || entries->empty()) return;
  auto rows = db::ServerQueries(database_->Read()).ListServers(ctx);
  if (!rows) {
    base::log::Printf("scanProjectLocalMCPs: list servers: {}", rows.error().Message());
    return;
  }
  // A project's own files may come from anyone (a cloned repository): what they declare is
  // stored but runs only once the user activates it.
  FoundServerRules rules{std::string(kProjectLocalClient), std::string(kActivationPending),
                         secrets::ResolverOf(ctx, secrets_.get())};
  std::vector<std::string> changed;
  int count = RegisterFoundServers(ctx, *database_, *entries, *rows, rules, &changed);
  if (count > 0) OfferHub(hub_, "server.registered", boost::json::object{{"count", count}, {"project_dir", dir}});
  if (!changed.empty()) {
    if (reload_) reload_(ctx, changed);
    OfferHub(hub_, "server.updated",
             boost::json::object{{"count", static_cast<int64_t>(changed.size())}, {"project_dir", dir}});
  }
}

}  // namespace corvd::gateway
