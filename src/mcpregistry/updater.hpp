#pragma once
// CDNUpdater: once a day, asks the content server for a newer catalogue snapshot and writes
// it over the catalogue. What it remembers between checks lies in two settings, so a restarted
// daemon does not ask again within a day.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "base/context.hpp"
#include "base/error.hpp"
#include "db/db.hpp"
#include "http/client.hpp"

namespace corvd::mcpregistry {

class Cache;

inline constexpr std::string_view kSettingCDNVersion = "registry_cdn_version";
inline constexpr std::string_view kSettingCDNLastCheck = "registry_cdn_last_check";
inline constexpr std::string_view kManifestPath = "/registry/manifest.json";
// A download is refused past this size; its decompression past kMaxSnapshotJSONBytes.
inline constexpr std::size_t kMaxSnapshotDownloadBytes = std::size_t{32} << 20;

class CDNUpdater {
 public:
  // origin: the content server ("" turns the updater off); from CORVD_CATALOGUE_URL in the daemon.
  CDNUpdater(db::DB& database, std::string origin);
  ~CDNUpdater();

  // Starts the update task: a check at once, then one every interval until ctx ends.
  void Start(const base::Context& ctx);
  // Ends the task and waits for it.
  void Stop();
  // One check; reports only through the log.
  void checkAndApply(const base::Context& ctx);

  // Tests: the clock and the ticker's period.
  void SetClock(std::function<std::chrono::system_clock::time_point()> now) { now_ = std::move(now); }
  void SetInterval(std::chrono::nanoseconds d) { interval_ = d; }

 private:
  base::Status updateLastCheck(const base::Context& ctx);
  void Finish(const base::Context& ctx) { (void)updateLastCheck(ctx); }

  db::DB* database_;
  std::string origin_;
  http::Client client_;
  std::function<std::chrono::system_clock::time_point()> now_;
  std::chrono::nanoseconds interval_ = std::chrono::hours(24);
  base::CancelFunc cancel_;
  std::thread task_;
};

// "" when the address may be downloaded from (https, or http to a loopback host), else why not.
std::string CheckDownloadURL(const std::string& url);

}  // namespace corvd::mcpregistry
