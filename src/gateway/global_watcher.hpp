#pragma once
// The watcher of the AI clients' own configuration files: the folders that hold them are
// watched, and a change of one of the files asks for a scan of its client, 300 ms after the last
// change of a burst. Other files of those folders are ignored. A folder that does not exist yet
// (a client installed later) is waited for in its nearest existing parent: once it appears it is
// watched too, and the files already in it are scanned.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "discovery/discovery.hpp"
#include "gateway/folder_watch.hpp"

namespace corvd::gateway {

inline constexpr std::chrono::milliseconds kGlobalScanDelay{300};

class GlobalWatcher {
 public:
  using ScanFn = std::function<void(const discovery::GlobalConfigEntry& entry)>;
  static base::Result<std::unique_ptr<GlobalWatcher>> Create(ScanFn scan,
                                                             std::chrono::milliseconds delay = kGlobalScanDelay);

  // Watches every existing folder of dirs, and the nearest existing parent of the others, and
  // keeps their entries; logs what it watches.
  void Setup(const std::vector<std::string>& dirs,
             const std::map<std::string, std::vector<discovery::GlobalConfigEntry>>& byDir);
  void Start();
  // The entry whose path is exactly path.
  std::optional<discovery::GlobalConfigEntry> MatchEntry(const std::string& path) const;

 private:
  GlobalWatcher(std::unique_ptr<FolderWatch> watch, ScanFn scan) : scan_(std::move(scan)), watch_(std::move(watch)) {}
  void onEvent(const platform::FsEvent& ev);
  // Under mu_: watches what of the missing folders now exists (or their new nearest parent);
  // the entries whose folder appeared and whose file is there.
  std::vector<discovery::GlobalConfigEntry> advanceMissing();

  mutable std::mutex mu_;  // byDir_, missing_
  std::map<std::string, std::vector<discovery::GlobalConfigEntry>> byDir_;
  std::vector<std::string> missing_;  // folders of byDir_ that did not exist yet
  ScanFn scan_;
  std::unique_ptr<FolderWatch> watch_;  // last: stopped before the rest goes
};

}  // namespace corvd::gateway
