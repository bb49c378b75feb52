/*
 * Saves and loads project bindings, turning database rows into the type the rest of the program
 * uses. Reads go through the private BindingRow, which the typed helpers can fill, and FromRow
 * then moves each one into a ProjectRulesetBinding. Writes bind the caller's parameters directly
 * and need no such step.
 */
#include "db/queries_project_bindings.hpp"

#include <boost/describe.hpp>

#include "db/statements.hpp"
#include "db/typed.hpp"

namespace corvd::db {

namespace {

// The stored row; ruleset_version is nullable, which the binding keeps as an optional.
struct BindingRow {
  std::string id;
  std::string path;
  std::string ruleset_id;
  std::string ruleset_name;
  int64_t required = 0;
  NullString ruleset_version;
  std::string version_policy;
  std::string loaded_at;
};
// Lists the members for Boost.Describe; a field added to the struct but not here stays invisible
// to code that relies on the description.
BOOST_DESCRIBE_STRUCT(BindingRow, (),
                      (id, path, ruleset_id, ruleset_name, required, ruleset_version, version_policy, loaded_at))

ProjectRulesetBinding FromRow(BindingRow&& r) {
  ProjectRulesetBinding b;
  b.ID = std::move(r.id);
  b.Path = std::move(r.path);
  b.RulesetID = std::move(r.ruleset_id);
  b.RulesetName = std::move(r.ruleset_name);
  b.Required = r.required;
  // Valid tells NULL from an empty text: NULL becomes nullopt, while a stored "" stays a present,
  // empty string. The optional type is spelled out because a string and nullopt share no common
  // type for the conditional.
  b.RulesetVersion =
      r.ruleset_version.Valid ? std::optional<std::string>(std::move(r.ruleset_version.String)) : std::nullopt;
  b.VersionPolicy = std::move(r.version_policy);
  b.LoadedAt = std::move(r.loaded_at);
  return b;
}

}  // namespace

base::Status UpsertProjectBinding(const base::Context& ctx, DBTX& pool, const UpsertProjectBindingParams& p) {
  return typed::Exec(pool, ctx, Sql("UpsertProjectBinding"), p.id, p.path, p.ruleset_id, p.ruleset_name, p.required,
                     p.ruleset_version, p.version_policy, p.loaded_at);
}

base::Result<std::vector<ProjectRulesetBinding>> ListProjectBindings(const base::Context& ctx, DBTX& pool) {
  auto rows = typed::Many<BindingRow>(pool, ctx, Sql("ListProjectBindings"));
  // A failed query returns its error here, so an empty list always means that there are no
  // bindings.
  if (!rows) return std::unexpected(rows.error());
  std::vector<ProjectRulesetBinding> out;
  out.reserve(rows->size());
  // Each row is moved from, so rows holds only emptied shells afterwards and must not be read
  // again.
  for (auto& r : *rows) out.push_back(FromRow(std::move(r)));
  return out;
}

base::Result<ProjectRulesetBinding> GetProjectBindingByID(const base::Context& ctx, DBTX& pool, std::string_view id) {
  auto row = typed::One<BindingRow>(pool, ctx, Sql("GetProjectBindingByID"), id);
  // An unknown id also ends here, as typed::One reports a missing row as an error.
  if (!row) return std::unexpected(row.error());
  return FromRow(std::move(*row));
}

base::Status DeleteProjectBinding(const base::Context& ctx, DBTX& pool, std::string_view id) {
  return typed::Exec(pool, ctx, Sql("DeleteProjectBinding"), id);
}

}  // namespace corvd::db
