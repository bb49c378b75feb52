// Written by hand, without statement headers.
#include "db/queries_project_bindings.hpp"

#include "db/collect.hpp"

namespace corvd::db {

namespace {

constexpr std::string_view kUpsert =
    "INSERT INTO project_ruleset_bindings (id, path, ruleset_id, ruleset_name, required, ruleset_version,"
    " version_policy, loaded_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)"
    " ON CONFLICT (path) DO UPDATE SET ruleset_id = excluded.ruleset_id, ruleset_name = excluded.ruleset_name,"
    " required = excluded.required, ruleset_version = excluded.ruleset_version,"
    " version_policy = excluded.version_policy, loaded_at = excluded.loaded_at";

#define CORVD_BINDING_COLUMNS "id, path, ruleset_id, ruleset_name, required, ruleset_version, version_policy, loaded_at"

constexpr std::string_view kList = "SELECT " CORVD_BINDING_COLUMNS " FROM project_ruleset_bindings";
constexpr std::string_view kGet = "SELECT " CORVD_BINDING_COLUMNS " FROM project_ruleset_bindings WHERE id = ?";

#undef CORVD_BINDING_COLUMNS

template <typename Scanner>
base::Status ScanBinding(Scanner& s, ProjectRulesetBinding& b) {
  NullString version;
  auto st = s.Scan(b.ID, b.Path, b.RulesetID, b.RulesetName, b.Required, version, b.VersionPolicy, b.LoadedAt);
  if (!st) return st;
  b.RulesetVersion = version.Valid ? std::optional<std::string>(std::move(version.String)) : std::nullopt;
  return {};
}

}  // namespace

base::Status UpsertProjectBinding(const base::Context& ctx, DBTX& pool, const UpsertProjectBindingParams& p) {
  auto r = pool.ExecContext(ctx, kUpsert, p.id, p.path, p.ruleset_id, p.ruleset_name, p.required, p.ruleset_version,
                            p.version_policy, p.loaded_at);
  if (!r) return std::unexpected(r.error());
  return {};
}

base::Result<std::vector<ProjectRulesetBinding>> ListProjectBindings(const base::Context& ctx, DBTX& pool) {
  return CollectRows<ProjectRulesetBinding>(pool, ctx, kList, ScanBinding<Rows>);
}

base::Result<ProjectRulesetBinding> GetProjectBindingByID(const base::Context& ctx, DBTX& pool, std::string_view id) {
  ProjectRulesetBinding b;
  auto row = pool.QueryRowContext(ctx, kGet, id);
  if (auto st = ScanBinding(row, b); !st) return std::unexpected(st.error());
  return b;
}

}  // namespace corvd::db
