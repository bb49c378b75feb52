/*
 * Turns file events into project scans. The folder watch hands each event to onEvent, which keeps
 * creations and writes of the two MCP file names, maps the file's folder to its project and
 * debounces the scan under that project's path. Changes in a project's root and in its subfolders
 * therefore share one pending scan.
 */
#include "gateway/project_watcher.hpp"

#include <filesystem>

#include "base/log.hpp"
#include "base/strings.hpp"

namespace fs = std::filesystem;

namespace corvd::gateway {

base::Result<std::unique_ptr<ProjectWatcher>> ProjectWatcher::Create(ScanFn scan, std::chrono::milliseconds delay) {
  auto watch = FolderWatch::Create("ghost_watcher", delay);
  if (!watch) return std::unexpected(watch.error());
  return std::unique_ptr<ProjectWatcher>(new ProjectWatcher(std::move(*watch), std::move(scan)));
}

void ProjectWatcher::Start() {
  watch_->Start([this](const platform::FsEvent& ev) { onEvent(ev); });
}

void ProjectWatcher::WatchDir(const std::string& dir) {
  std::lock_guard lk(mu_);
  if (watched_.contains(dir)) return;
  if (auto st = watch_->Add(dir); !st) {
    // A folder that fails here stays out of watched_, so a later call for it tries again.
    base::log::Printf("ghost_watcher: watch {}: {}", base::Quote(dir), st.error().Message());
    return;
  }
  // Missing subfolders are simply not watched.
  (void)watch_->Add((fs::path(dir) / ".cursor").string());
  (void)watch_->Add((fs::path(dir) / ".vscode").string());
  watched_.insert(dir);
}

std::string ProjectWatcher::ResolveProjectDir(const std::string& dir) const {
  std::lock_guard lk(mu_);
  if (watched_.contains(dir)) return dir;
  // With /p watched, a change in /p/.cursor resolves to /p; the lookup goes up one level only.
  std::string parent = fs::path(dir).parent_path().string();
  if (watched_.contains(parent)) return parent;
  return dir;
}

void ProjectWatcher::onEvent(const platform::FsEvent& ev) {
  if (!ev.Has(platform::kFsCreate) && !ev.Has(platform::kFsWrite)) return;
  fs::path p(ev.Path);
  std::string base = p.filename().string();
  if (base != ".mcp.json" && base != "mcp.json") return;
  std::string project = ResolveProjectDir(p.parent_path().string());
  watch_->Debounce(project, [scan = scan_, project] { scan(project); });
}

}  // namespace corvd::gateway
