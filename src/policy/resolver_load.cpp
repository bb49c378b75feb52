// Loading the resolver from the store. The statements run before the lock is taken, so no
// statement holds up a resolution; what a failing step leaves is what the steps before it set.
#include <mutex>

#include "db/queries_project_bindings.hpp"
#include "db/queries_projects.hpp"
#include "db/queries_rulesets.hpp"
#include "policy/resolver.hpp"

namespace corvd::policy {

base::Status RulesetResolver::LoadFromDB(const base::Context& ctx, db::DBTX& pool) {
  db::RulesetQueries q(pool);
  auto rulesets = q.ListRulesets(ctx);
  if (!rulesets) return base::WrapFail("resolver: list rulesets", rulesets.error());

  StringMap<std::string> byName;
  std::string globalDefault;
  for (const auto& r : *rulesets) {
    byName.insert_or_assign(r.name, r.id);
    // Rows come default first, then by name: the last marked one wins.
    if (r.is_default == 1) globalDefault = r.id;
  }
  {
    std::unique_lock lk(mu_);
    rulesetsByName_ = std::move(byName);
    globalDefault_ = std::move(globalDefault);
  }

  auto clients = q.ListClientDefaultRulesets(ctx);
  if (!clients) return base::WrapFail("resolver: list client defaults", clients.error());
  StringMap<std::string> defaults;
  for (const auto& c : *clients) defaults.insert_or_assign(c.client, c.ruleset_id);
  {
    std::unique_lock lk(mu_);
    clientDefaults_ = std::move(defaults);
  }

  // Every project path with the ruleset of its default attachment, longest path first. A
  // failure leaves the paths loaded before in place.
  auto rows = db::ProjectQueries(pool).ListProjectPathDefaults(ctx);
  if (!rows) return base::WrapFail("resolver: list project paths", rows.error());
  std::vector<ProjectPathEntry> paths;
  paths.reserve(rows->size());
  for (auto& r : *rows) paths.push_back({std::move(r.id), std::move(r.path), std::move(r.default_ruleset_id)});
  std::unique_lock lk(mu_);
  projectPaths_ = std::move(paths);
  return {};
}

}  // namespace corvd::policy

namespace corvd::policy {

base::Status RulesetResolver::LoadBindingsFromDB(const base::Context& ctx, db::DBTX& pool) {
  auto rows = db::ListProjectBindings(ctx, pool);
  if (!rows) return base::WrapFail("resolver: list project bindings", rows.error());
  std::vector<BindingEntry> fresh;
  fresh.reserve(rows->size());
  for (auto& b : *rows) fresh.push_back({std::move(b.ID), std::move(b.Path), std::move(b.RulesetID), b.Required == 1});
  sortByPathLength(fresh);
  std::unique_lock lk(mu_);
  bindings_ = std::move(fresh);
  return {};
}

}  // namespace corvd::policy
