#include "gateway/global_watcher.hpp"

#include "base/log.hpp"
#include "base/strings.hpp"

namespace corvd::gateway {

base::Result<std::unique_ptr<GlobalWatcher>> GlobalWatcher::Create(ScanFn scan, std::chrono::milliseconds delay) {
  auto watch = FolderWatch::Create("global_watcher", delay);
  if (!watch) return std::unexpected(watch.error());
  return std::unique_ptr<GlobalWatcher>(new GlobalWatcher(std::move(*watch), std::move(scan)));
}

void GlobalWatcher::Setup(const std::vector<std::string>& dirs,
                          const std::map<std::string, std::vector<discovery::GlobalConfigEntry>>& byDir) {
  std::lock_guard lk(mu_);
  int watched = 0;
  for (const auto& dir : dirs) {
    // A client installed later is noticed after a restart.
    if (!discovery::IsGlobalConfigDir(dir)) continue;
    if (auto st = watch_->Add(dir); !st) {
      base::log::Printf("global_watcher: watch {}: {}", base::Quote(dir), st.error().Message());
      continue;
    }
    if (auto it = byDir.find(dir); it != byDir.end()) byDir_[dir] = it->second;
    ++watched;
  }
  if (watched > 0) base::log::Printf("global_watcher: watching {} directories for config changes", watched);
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
  auto entry = MatchEntry(ev.Path);
  if (!entry) return;
  watch_->Debounce(entry->Path, [scan = scan_, e = *entry] { scan(e); });
}

}  // namespace corvd::gateway
