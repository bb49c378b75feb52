#pragma once
// Project pointer bindings: one row per folder that holds a pointer file. Plain functions over
// a pool (or a transaction), not methods of Queries.
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "db/dbtx.hpp"
#include "db/rows_project_bindings.hpp"

namespace corvd::db {

// Inserts the binding; a later load for the same path keeps the stored id and takes every
// other value.
base::Status UpsertProjectBinding(const base::Context& ctx, DBTX& pool, const UpsertProjectBindingParams& p);
// Every binding, in no fixed order.
base::Result<std::vector<ProjectRulesetBinding>> ListProjectBindings(const base::Context& ctx, DBTX& pool);
// The no-rows error for an unknown id.
base::Result<ProjectRulesetBinding> GetProjectBindingByID(const base::Context& ctx, DBTX& pool, std::string_view id);

// No row is no error.
base::Status DeleteProjectBinding(const base::Context& ctx, DBTX& pool, std::string_view id);

}  // namespace corvd::db
