#pragma once
// The watcher of detected project folders: a change of a project's MCP file (".mcp.json" in
// the folder, "mcp.json" in its ".cursor" or ".vscode") asks for a scan of that project,
// 100 ms after the last change of a burst. Folders are added as projects are detected and
// never removed; subfolders created after a folder was added are not watched.
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "gateway/folder_watch.hpp"

namespace corvd::gateway {

inline constexpr std::chrono::milliseconds kProjectScanDelay{100};

class ProjectWatcher {
 public:
  using ScanFn = std::function<void(const std::string& projectDir)>;
  static base::Result<std::unique_ptr<ProjectWatcher>> Create(ScanFn scan,
                                                              std::chrono::milliseconds delay = kProjectScanDelay);

  void Start();
  // Watches the folder and its ".cursor" and ".vscode" (when they exist); once per folder.
  void WatchDir(const std::string& dir);
  // The project a changed folder belongs to: itself when watched, else its parent when that
  // is watched, else itself.
  std::string ResolveProjectDir(const std::string& dir) const;
  // Holds or releases the scans that changes ask for (see FolderWatch::Hold).
  void HoldScans(bool held) { watch_->Hold(held); }

 private:
  ProjectWatcher(std::unique_ptr<FolderWatch> watch, ScanFn scan) : scan_(std::move(scan)), watch_(std::move(watch)) {}
  void onEvent(const platform::FsEvent& ev);

  mutable std::mutex mu_;  // watched_
  std::set<std::string> watched_;
  ScanFn scan_;
  std::unique_ptr<FolderWatch> watch_;  // last: stopped before the rest goes
};

}  // namespace corvd::gateway
