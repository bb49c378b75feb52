/*
 * Assembles the catalogue for the daemon and answers questions about single entries. Construction
 * creates the cache, the updater and, if wanted, the scraper; the factory function then seeds the
 * catalogue through the store's own cache before handing the store out. Lookups go to the cache
 * first and turn to the scraper only when a row yields no packages.
 */
#include "mcpregistry/store.hpp"

#include <cstdlib>

#include "base/log.hpp"
#include "mcpregistry/snapshot.hpp"

namespace corvd::mcpregistry {

// The two variables treat an empty value differently: an empty CORVD_CATALOGUE_URL is taken over,
// while an empty CORVD_GITHUB_API_URL keeps the default address.
StoreOptions OptionsFromEnvironment() {
  StoreOptions o;
  if (const char* v = std::getenv("CORVD_CATALOGUE_URL")) o.contentServer = v;
  if (const char* v = std::getenv("CORVD_GITHUB_API_URL"); v && *v) o.githubAPI = v;
  return o;
}

RegistryStore::RegistryStore(db::DB& database, const StoreOptions& options)
    : cache_(database), cdnUpdater_(std::make_unique<CDNUpdater>(database, options.contentServer)) {
  if (options.withScraper) scraper_ = std::make_unique<GitHubReadmeScraper>(options.githubAPI);
}

// Seeding runs synchronously, so the caller waits for it. After a failed seed the store is still
// returned and works with whatever rows the database holds.
std::unique_ptr<RegistryStore> NewRegistryStore(db::DB& database, const StoreOptions& options) {
  auto snapshot = options.snapshot;
  auto store = std::make_unique<RegistryStore>(database, options);
  const auto ctx = base::Context::Background();
  auto st = snapshot ? SeedFromSnapshotBytes(ctx, store->cache(), *snapshot, options.snapshotLabel)
                     : SeedFromSnapshot(ctx, store->cache());
  if (!st)
    base::log::Record(base::log::Level::Warn, "mcpregistry: snapshot seeding failed",
                      {{"err", boost::json::value(st.error().Message())}});
  return store;
}

base::Result<std::optional<RegistryServer>> RegistryStore::GetDetail(const base::Context& ctx, const std::string& id) {
  auto row = cache_.Get(ctx, id);
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<RegistryServer>();
  const auto& r = **row;
  RegistryServer s;
  s.Name = r.name;
  s.Description = r.description;
  s.CreatedAt = r.cached_at;
  if (HasPackagesText(r.packages_json)) {
    // Text that does not decode counts as having no packages, which leaves the way open for the
    // README.
    if (auto pkgs = DecodePackages(r.packages_json.String); pkgs && !pkgs->empty()) s.Packages = std::move(*pkgs);
  }
  if (!s.Packages && !r.source_url.empty() && scraper_) {
    if (auto found = scraper_->ScrapeForEntry(ctx, id, r.source_url)) {
      Package p;
      // The first argument that is not a flag becomes the identifier: for "-y", "some-server" it
      // is "some-server". If all are flags it stays empty.
      for (const auto& a : found->Args) {
        if (!a.starts_with("-")) {
          p.Identifier = a;
          break;
        }
      }
      p.Runtime = found->Command;
      p.EnvironmentVariables = found->EnvVars;
      s.Packages = std::vector<Package>{std::move(p)};
    }
  }
  return std::optional<RegistryServer>(std::move(s));
}

std::map<std::string, std::string> RegistryStore::CheckUpdates(const base::Context& ctx,
                                                               const std::vector<std::string>& ids) {
  std::map<std::string, std::string> out;
  for (const auto& id : ids) {
    auto row = cache_.Get(ctx, id);
    // Ids that are unknown and ids whose lookup fails are both left out, so one bad read does not
    // spoil the answer for the rest.
    if (!row || !*row) continue;
    if ((*row)->is_latest == 1 && !(*row)->version.empty()) out[id] = (*row)->version;
  }
  return out;
}

}  // namespace corvd::mcpregistry
