#pragma once
// RegistryStore: the catalogue as the daemon holds it: the searches (Cache), the updater from
// the content server and the README scraper. Built once at start-up (which seeds an empty
// catalogue from the embedded snapshot) and handed to the REST server.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "db/db.hpp"
#include "mcpregistry/cache.hpp"
#include "mcpregistry/scraper.hpp"
#include "mcpregistry/types.hpp"
#include "mcpregistry/updater.hpp"

namespace corvd::mcpregistry {

struct StoreOptions {
  std::string contentServer;                               // the updater's origin; "" turns it off
  std::string githubAPI = std::string(kDefaultGitHubAPI);  // the scraper's base address
  bool withScraper = true;
  std::optional<std::string> snapshot;  // gzip bytes to seed from in place of the embedded one
  std::string snapshotLabel;            // its label; "" seeds only an empty catalogue
};

// The options the daemon runs with: CORVD_CATALOGUE_URL and CORVD_GITHUB_API_URL.
StoreOptions OptionsFromEnvironment();

class RegistryStore {
 public:
  RegistryStore(db::DB& database, const StoreOptions& options);

  const Cache& cache() const { return cache_; }
  CDNUpdater& cdnUpdater() { return *cdnUpdater_; }
  GitHubReadmeScraper* scraper() { return scraper_.get(); }

  // The detail of one entry (packages from the row, else from its README); nullopt when the
  // id is not in the catalogue.
  base::Result<std::optional<RegistryServer>> GetDetail(const base::Context& ctx, const std::string& id);
  // id -> version for the ids whose row is marked latest and has a version.
  std::map<std::string, std::string> CheckUpdates(const base::Context& ctx, const std::vector<std::string>& ids);

 private:
  Cache cache_;
  std::unique_ptr<CDNUpdater> cdnUpdater_;
  std::unique_ptr<GitHubReadmeScraper> scraper_;
};

// Builds the store and seeds an empty catalogue; a failed seed is logged, never returned.
std::unique_ptr<RegistryStore> NewRegistryStore(db::DB& database, const StoreOptions& options = {});

// The category of an entry from keywords in its name and description.
std::string ClassifyServer(std::string_view name, std::string_view description);

}  // namespace corvd::mcpregistry
