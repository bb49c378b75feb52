/*
 * Turns file events in client configuration folders into delayed scans of the matching entry.
 * Setup sorts the folders into watched and missing and has to come before Start, which begins
 * delivering events to onEvent. A create event on the way to a missing folder moves the watch
 * closer to it or onto it. The folder map and the missing list are shared under mu_, while scans
 * are handed to the folder watch's debounce after the lock is released.
 */
#include "gateway/global_watcher.hpp"

#include <filesystem>

#include "base/log.hpp"
#include "base/strings.hpp"

namespace fs = std::filesystem;

namespace corvd::gateway {

namespace {

// The nearest folder above dir that exists; "" when only the root does.
std::string NearestExistingParent(const std::string& dir) {
  // Starts at the parent, so dir itself is not tested. For /home/u/.config/app with only /home/u
  // present, .config is tried first and /home/u is returned.
  fs::path p = fs::path(dir).parent_path();
  while (!p.empty() && p != p.root_path()) {
    if (discovery::IsGlobalConfigDir(p.string())) return p.string();
    p = p.parent_path();
  }
  return "";
}

bool Within(const std::string& path, const std::string& folder) {
  // The character after the prefix must be a slash, so /a/bc does not count as inside /a/b.
  return path == folder || (path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/');
}

}  // namespace

base::Result<std::unique_ptr<GlobalWatcher>> GlobalWatcher::Create(ScanFn scan, std::chrono::milliseconds delay) {
  auto watch = FolderWatch::Create("global_watcher", delay);
  if (!watch) return std::unexpected(watch.error());
  // The constructor is private, which std::make_unique could not reach.
  return std::unique_ptr<GlobalWatcher>(new GlobalWatcher(std::move(*watch), std::move(scan)));
}

void GlobalWatcher::Setup(const std::vector<std::string>& dirs,
                          const std::map<std::string, std::vector<discovery::GlobalConfigEntry>>& byDir) {
  std::lock_guard lk(mu_);
  int watched = 0;
  for (const auto& dir : dirs) {
    auto it = byDir.find(dir);
    if (!discovery::IsGlobalConfigDir(dir)) {
      // A client installed later: its folder is waited for.
      if (it != byDir.end()) byDir_[dir] = it->second;
      missing_.push_back(dir);
      continue;
    }
    if (auto st = watch_->Add(dir); !st) {
      base::log::Printf("global_watcher: watch {}: {}", base::Quote(dir), st.error().Message());
      // Entries of an existing folder that cannot be watched are not kept, so MatchEntry will not
      // find them.
      continue;
    }
    if (it != byDir.end()) byDir_[dir] = it->second;
    ++watched;
  }
  (void)advanceMissing();
  if (watched > 0) base::log::Printf("global_watcher: watching {} directories for config changes", watched);
}

std::vector<discovery::GlobalConfigEntry> GlobalWatcher::advanceMissing() {
  std::vector<discovery::GlobalConfigEntry> appeared;
  std::vector<std::string> still;
  for (const auto& dir : missing_) {
    if (discovery::IsGlobalConfigDir(dir)) {
      if (auto st = watch_->Add(dir); !st) {
        base::log::Printf("global_watcher: watch {}: {}", base::Quote(dir), st.error().Message());
        // Skips the push to still, so a folder that appeared but cannot be watched is not tried
        // again.
        continue;
      }
      base::log::Printf("global_watcher: {} appeared; watching it for config changes", dir);
      // Written before the watch began: no event will tell of these files.
      for (const auto& e : byDir_[dir]) {
        std::error_code ec;
        if (fs::exists(e.Path, ec)) appeared.push_back(e);
      }
      continue;
    }
    still.push_back(dir);
    // Looked up anew each time, so the watch moves down as folders appear: once .config is
    // created, it is watched in place of /home/u as the parent to wait in.
    const std::string parent = NearestExistingParent(dir);
    if (parent.empty()) continue;
    // Adding a folder twice is harmless; a parent that cannot be watched leaves the folder to a
    // restart, as before.
    if (auto st = watch_->Add(parent); !st)
      base::log::Printf("global_watcher: watch {}: {}", base::Quote(parent), st.error().Message());
  }
  missing_ = std::move(still);
  return appeared;
}

void GlobalWatcher::Start() {
  watch_->Start([this](const platform::FsEvent& ev) { onEvent(ev); });
}

std::optional<discovery::GlobalConfigEntry> GlobalWatcher::MatchEntry(const std::string& path) const {
  std::lock_guard lk(mu_);
  for (const auto& [dir, entries] : byDir_)
    for (const auto& e : entries)
      if (e.Path == path) return e;
  return std::nullopt;
}

void GlobalWatcher::onEvent(const platform::FsEvent& ev) {
  if (!ev.Has(platform::kFsCreate) && !ev.Has(platform::kFsWrite)) return;
  std::vector<discovery::GlobalConfigEntry> due;
  if (ev.Has(platform::kFsCreate)) {
    // The lock must end with this block: MatchEntry below takes the same mutex, which is not
    // recursive.
    std::lock_guard lk(mu_);
    bool onTheWay = false;
    // The arguments are this way round on purpose: the event's path must be the missing folder or
    // one of its ancestors.
    for (const auto& dir : missing_) onTheWay = onTheWay || Within(dir, ev.Path);
    if (onTheWay) due = advanceMissing();
  }
  if (auto entry = MatchEntry(ev.Path)) due.push_back(*entry);
  // Keyed by file path, so an entry that is in due twice uses one key. The callback holds copies
  // of the scan function and the entry and does not touch this object.
  for (const auto& e : due) watch_->Debounce(e.Path, [scan = scan_, e] { scan(e); });
}

}  // namespace corvd::gateway
