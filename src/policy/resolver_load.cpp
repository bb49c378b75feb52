// Loading the resolver from the store. The statements run before the lock is taken, so no
// statement holds up a resolution; what a failing step leaves is what the steps before it set.
#include <mutex>

#include "db/queries.hpp"
#include "db/queries_project_bindings.hpp"
#include "policy/resolver.hpp"

namespace corvd::policy {
namespace {

// Every project path with the ruleset of its default attachment (empty without one), longest
// path first.
constexpr std::string_view kListProjectPathDefaults =
    "SELECT pp.id, pp.path, COALESCE(pr.ruleset_id, '') FROM project_paths pp "
    "LEFT JOIN project_rulesets pr ON pr.project_path_id = pp.id AND pr.is_default = 1 "
    "ORDER BY length(pp.path) DESC";

}  // namespace

base::Status RulesetResolver::LoadFromDB(const base::Context& ctx, db::DBTX& pool) {
  db::Queries q(pool);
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

  auto rows = pool.QueryContext(ctx, kListProjectPathDefaults);
  if (!rows) return base::WrapFail("resolver: list project paths", rows.error());
  std::vector<ProjectPathEntry> paths;
  base::Status failure;
  while (rows->Next()) {
    ProjectPathEntry e;
    if (auto st = rows->Scan(e.id, e.path, e.defaultRulesetID); !st) {
      failure = base::WrapFail("resolver: scan project path", st.error());
      break;
    }
    paths.push_back(std::move(e));
  }
  if (failure) {
    if (auto st = rows->Err(); !st) failure = base::WrapFail("resolver: project paths rows", st.error());
  }
  rows->Close();
  std::unique_lock lk(mu_);
  projectPaths_ = std::move(paths);  // on a failure, the entries read so far
  return failure;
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
