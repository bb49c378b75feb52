/*
 * Reads and edits the command and path filters of a ruleset, one statement per method. Both lists
 * go through MaybeMany and so return an OptionalList in place of a plain vector, which callers
 * have to handle.
 */
#include "db/queries_native_tool_filters.hpp"

#include "db/statements.hpp"

namespace corvd::db {

using typed::Exec;
using typed::MaybeMany;

base::Result<OptionalList<std::string>> NativeToolFilterQueries::ListCommandFilters(const Ctx& ctx, sv rulesetId) {
  return MaybeMany<std::string>(*db_, ctx, Sql("ListCommandFilters"), rulesetId);
}

base::Status NativeToolFilterQueries::AddCommandFilter(const Ctx& ctx, sv id, sv rulesetId, sv command) {
  return Exec(*db_, ctx, Sql("AddCommandFilter"), id, rulesetId, command);
}

base::Status NativeToolFilterQueries::DeleteCommandFilter(const Ctx& ctx, sv rulesetId, sv command) {
  // A command filter is found by its ruleset and its text, so the caller needs no row id.
  return Exec(*db_, ctx, Sql("DeleteCommandFilter"), rulesetId, command);
}

base::Result<OptionalList<NativePathFilter>> NativeToolFilterQueries::ListPathFilters(const Ctx& ctx, sv rulesetId) {
  return MaybeMany<NativePathFilter>(*db_, ctx, Sql("ListPathFilters"), rulesetId);
}

base::Status NativeToolFilterQueries::AddPathFilter(const Ctx& ctx, sv id, sv rulesetId, sv path) {
  return Exec(*db_, ctx, Sql("AddPathFilter"), id, rulesetId, path);
}

base::Status NativeToolFilterQueries::DeletePathFilter(const Ctx& ctx, sv id) {
  // The id alone picks the row; the ruleset is not part of the match, unlike with command filters.
  return Exec(*db_, ctx, Sql("DeletePathFilter"), id);
}

}  // namespace corvd::db
