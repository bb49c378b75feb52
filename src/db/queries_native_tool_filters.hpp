/*
 * Declares a thin query object that borrows a DBTX and holds no other state, so it is cheap to
 * make for a pool or for a transaction.
 */
#pragma once
// Command and path filters of the native tools, per ruleset (queries/native_tool_filters.sql).
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "db/dbtx.hpp"
#include "db/rows_rulesets.hpp"
#include "db/typed.hpp"
#include "db/types.hpp"

namespace corvd::db {

class NativeToolFilterQueries {
 public:
  using Ctx = base::Context;
  template <typename T>
  using Result = base::Result<T>;
  using Status = base::Status;
  using sv = std::string_view;

  explicit NativeToolFilterQueries(DBTX& db) : db_(&db) {}

  // The OptionalList, here and in ListPathFilters, is a different type from the plain vector that
  // other query classes return.
  Result<OptionalList<std::string>> ListCommandFilters(const Ctx& ctx, sv rulesetId);
  Status AddCommandFilter(const Ctx& ctx, sv id, sv rulesetId, sv command);
  Status DeleteCommandFilter(const Ctx& ctx, sv rulesetId, sv command);
  Result<OptionalList<NativePathFilter>> ListPathFilters(const Ctx& ctx, sv rulesetId);
  Status AddPathFilter(const Ctx& ctx, sv id, sv rulesetId, sv path);
  // Takes the id that was given to AddPathFilter, not the path.
  Status DeletePathFilter(const Ctx& ctx, sv id);

 private:
  // Borrowed, not owned: it must stay valid for as long as this object is used.
  DBTX* db_;
};

}  // namespace corvd::db
