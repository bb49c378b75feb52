#pragma once
// GitHubReadmeScraper: guesses the launch command and the environment variables of a catalogue
// entry that has a GitHub source but no package record, from the repository's README and
// package.json (read through the GitHub REST API). Findings, also "nothing", are kept per entry
// for a while; a failed README fetch is not kept, so the next request asks again.
#include <boost/json/value.hpp>
#include <chrono>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "http/client.hpp"
#include "mcpregistry/types.hpp"

namespace corvd::mcpregistry {

inline constexpr std::string_view kDefaultGitHubAPI = "https://api.github.com";
inline constexpr std::string_view kGitHubWebHost = "github.com";
inline constexpr std::size_t kMaxReadmeBytes = std::size_t{512} * 1024;
inline constexpr std::size_t kMaxPackageJSONBytes = std::size_t{64} * 1024;

struct ReadmeScrapeResult {
  std::string Command;
  std::vector<std::string> Args;
  std::optional<std::vector<std::pair<std::string, std::string>>> Env;  // as written, in order
  std::vector<EnvVar> EnvVars;
};

// The part of a package.json that is read: "name" and "bin" (kept undecoded).
struct PackageJSONRaw {
  std::string Name;
  std::optional<boost::json::value> Bin;  // nullopt: no "bin" member
};

class GitHubReadmeScraper {
 public:
  explicit GitHubReadmeScraper(std::string baseURL = std::string(kDefaultGitHubAPI),
                               std::chrono::seconds ttl = std::chrono::hours(4));

  // The launch command of the entry, or nothing; never fails (failures are logged).
  std::optional<ReadmeScrapeResult> ScrapeForEntry(const base::Context& ctx, const std::string& id,
                                                   const std::string& sourceURL);

  base::Result<std::string> fetchREADME(const base::Context& ctx, const std::string& owner, const std::string& repo);
  base::Result<std::optional<PackageJSONRaw>> fetchPackageJSON(const base::Context& ctx, const std::string& owner,
                                                               const std::string& repo);

  // Tests: the clock.
  void SetClock(std::function<std::chrono::system_clock::time_point()> now) { now_ = std::move(now); }

 private:
  struct CacheEntry {
    std::optional<ReadmeScrapeResult> result;
    std::chrono::system_clock::time_point expiresAt;
  };
  // The kept finding of id; found is false when missing or expired.
  std::pair<std::optional<ReadmeScrapeResult>, bool> get(const std::string& id) const;
  void set(const std::string& id, std::optional<ReadmeScrapeResult> result);

  http::Client httpClient_;
  mutable std::shared_mutex mu_;
  std::map<std::string, CacheEntry> cache_;
  std::chrono::seconds ttl_;
  std::string baseURL_;
  std::function<std::chrono::system_clock::time_point()> now_;
};

// Owner and repository of a GitHub web address; both empty when it names none.
std::pair<std::string, std::string> ownerRepoFromSourceURL(std::string_view url);

// The extraction rules, each pure.
std::vector<boost::json::object> extractMCPServersBlocks(std::string_view readme);
std::optional<ReadmeScrapeResult> parseMCPServersBlock(const boost::json::object& block);
std::optional<ReadmeScrapeResult> packageJSONBinCommand(const std::optional<PackageJSONRaw>& pkg);
std::optional<ReadmeScrapeResult> extractNpxFromBashBlocks(std::string_view readme);
std::vector<EnvVar> envVarsFromScrape(const ReadmeScrapeResult& result);
std::vector<EnvVar> extractEnvVarTable(std::string_view readme);
std::vector<EnvVar> extractShellExports(std::string_view readme);
std::vector<EnvVar> mergeEnvVars(const std::vector<EnvVar>& base, const std::vector<EnvVar>& extra);
bool isPlaceholderValue(std::string_view value);

}  // namespace corvd::mcpregistry
