/*
 * Runs the statements for rulesets, server access modes, tool overrides and client defaults: each
 * method looks up its SQL by name with Sql() and passes its arguments on for binding by position.
 * The helper chosen sets what the caller sees. One gives a single row and reports a missing row as
 * an error, Many gives a vector that may be empty, MaybeMany turns an empty result into an absent
 * list, and Exec gives a Status alone. The methods share nothing but db_, so a caller that needs
 * several writes to stand or fall together has to arrange that itself.
 */
#include "db/queries_rulesets.hpp"

#include "db/statements.hpp"

namespace corvd::db {

using typed::Exec;
using typed::Many;
using typed::MaybeMany;
using typed::One;

// The return type is spelled base::Result because the class's own alias is not yet in scope there;
// after RulesetQueries:: the parameter list can use Ctx and sv.
base::Result<Ruleset> RulesetQueries::GetRuleset(const Ctx& ctx, sv id) {
  return One<Ruleset>(*db_, ctx, Sql("GetRuleset"), id);
}

base::Result<Ruleset> RulesetQueries::GetRulesetByName(const Ctx& ctx, sv name) {
  return One<Ruleset>(*db_, ctx, Sql("GetRulesetByName"), name);
}

// Takes no key, so the statement itself picks the row. When no row qualifies, the caller gets the
// no-rows error and not a blank Ruleset.
base::Result<Ruleset> RulesetQueries::GetDefaultRuleset(const Ctx& ctx) {
  return One<Ruleset>(*db_, ctx, Sql("GetDefaultRuleset"));
}

base::Result<std::vector<Ruleset>> RulesetQueries::ListRulesets(const Ctx& ctx) {
  return Many<Ruleset>(*db_, ctx, Sql("ListRulesets"));
}

// Uses One although it writes: the statement hands back a row, so the caller gets the Ruleset
// without a second query.
base::Result<Ruleset> RulesetQueries::InsertRuleset(const Ctx& ctx, sv id, sv name) {
  return One<Ruleset>(*db_, ctx, Sql("InsertRuleset"), id, name);
}

// The order is name, then id, the reverse of InsertRuleset. Both are string views, so swapped
// arguments still compile.
base::Status RulesetQueries::UpdateRulesetName(const Ctx& ctx, sv name, sv id) {
  return Exec(*db_, ctx, Sql("UpdateRulesetName"), name, id);
}

base::Status RulesetQueries::DeleteRuleset(const Ctx& ctx, sv id) {
  return Exec(*db_, ctx, Sql("DeleteRuleset"), id);
}

base::Result<std::vector<RulesetServerMode>> RulesetQueries::ListRulesetServerModes(const Ctx& ctx) {
  return Many<RulesetServerMode>(*db_, ctx, Sql("ListRulesetServerModes"));
}

// The row type has a different name from the method and is not RulesetServerMode, which the
// unfiltered list returns; the two results are not interchangeable.
base::Result<std::vector<ListProfileServerModesByProfileRow>> RulesetQueries::ListRulesetServerModesByRuleset(
    const Ctx& ctx, sv rulesetId) {
  return Many<ListProfileServerModesByProfileRow>(*db_, ctx, Sql("ListRulesetServerModesByRuleset"), rulesetId);
}

// The id is the row's own and comes before the ruleset and server ids. The matching delete needs
// only the ruleset and server pair.
base::Status RulesetQueries::UpsertRulesetServerMode(const Ctx& ctx, sv id, sv rulesetId, sv serverId, sv accessMode) {
  return Exec(*db_, ctx, Sql("UpsertRulesetServerMode"), id, rulesetId, serverId, accessMode);
}

base::Status RulesetQueries::DeleteRulesetServerMode(const Ctx& ctx, sv rulesetId, sv serverId) {
  return Exec(*db_, ctx, Sql("DeleteRulesetServerMode"), rulesetId, serverId);
}

base::Result<std::vector<ListServerAccessModesRow>> RulesetQueries::ListServerAccessModes(const Ctx& ctx) {
  return Many<ListServerAccessModesRow>(*db_, ctx, Sql("ListServerAccessModes"));
}

// An empty result is an absent list here, unlike the vector of ListRulesetServerModesByRuleset, so
// callers must test for presence before they iterate.
base::Result<OptionalList<ListProjectRulesetServersRow>> RulesetQueries::ListServersByRuleset(const Ctx& ctx,
                                                                                              sv rulesetId) {
  return MaybeMany<ListProjectRulesetServersRow>(*db_, ctx, Sql("ListServersByRuleset"), rulesetId);
}

base::Result<OptionalList<ListRulesetServersRow>> RulesetQueries::ListRulesetServers(const Ctx& ctx) {
  return MaybeMany<ListRulesetServersRow>(*db_, ctx, Sql("ListRulesetServers"));
}

base::Result<std::vector<RulesetToolOverride>> RulesetQueries::ListAllToolOverrides(const Ctx& ctx) {
  return Many<RulesetToolOverride>(*db_, ctx, Sql("ListAllToolOverrides"));
}

base::Result<std::vector<RulesetToolOverride>> RulesetQueries::ListToolOverridesByRuleset(const Ctx& ctx,
                                                                                          sv rulesetId) {
  return Many<RulesetToolOverride>(*db_, ctx, Sql("ListToolOverridesByRuleset"), rulesetId);
}

// Five string views in a row: the compiler cannot catch a swap, and their order must stay that of
// the statement's placeholders.
base::Status RulesetQueries::UpsertToolOverride(const Ctx& ctx, sv id, sv rulesetId, sv serverId, sv toolName,
                                                sv mode) {
  return Exec(*db_, ctx, Sql("UpsertToolOverride"), id, rulesetId, serverId, toolName, mode);
}

base::Status RulesetQueries::DeleteToolOverride(const Ctx& ctx, sv rulesetId, sv serverId, sv toolName) {
  return Exec(*db_, ctx, Sql("DeleteToolOverride"), rulesetId, serverId, toolName);
}

// Takes the same two keys as DeletePerToolOverrides but runs a different statement; only the
// latter is documented to spare the whole-server row.
base::Status RulesetQueries::DeleteServerToolOverrides(const Ctx& ctx, sv rulesetId, sv serverId) {
  return Exec(*db_, ctx, Sql("DeleteServerToolOverrides"), rulesetId, serverId);
}

// The target comes first and the source second, as in an assignment. Swapping them would copy in
// the wrong direction without a compile error.
base::Status RulesetQueries::CloneRulesetToolOverrides(const Ctx& ctx, sv targetRulesetId, sv sourceRulesetId) {
  return Exec(*db_, ctx, Sql("CloneRulesetToolOverrides"), targetRulesetId, sourceRulesetId);
}

// A client without a default of its own gives the no-rows error, which a caller must tell apart
// from a real failure before it falls back to another ruleset.
base::Result<ClientDefaultRuleset> RulesetQueries::GetClientDefaultRuleset(const Ctx& ctx, sv client) {
  return One<ClientDefaultRuleset>(*db_, ctx, Sql("GetClientDefaultRuleset"), client);
}

base::Result<std::vector<ClientDefaultRuleset>> RulesetQueries::ListClientDefaultRulesets(const Ctx& ctx) {
  return Many<ClientDefaultRuleset>(*db_, ctx, Sql("ListClientDefaultRulesets"));
}

base::Status RulesetQueries::UpsertClientDefaultRuleset(const Ctx& ctx, sv client, sv rulesetId) {
  return Exec(*db_, ctx, Sql("UpsertClientDefaultRuleset"), client, rulesetId);
}

base::Status RulesetQueries::DeleteClientDefaultRuleset(const Ctx& ctx, sv client) {
  return Exec(*db_, ctx, Sql("DeleteClientDefaultRuleset"), client);
}

base::Status RulesetQueries::DeletePerToolOverrides(const Ctx& ctx, sv rulesetId, sv serverId) {
  return Exec(*db_, ctx, Sql("DeletePerToolOverrides"), rulesetId, serverId);
}

base::Result<std::vector<RulesetWizardServerRow>> RulesetQueries::ListRulesetWizardServers(const Ctx& ctx,
                                                                                           sv rulesetId) {
  return Many<RulesetWizardServerRow>(*db_, ctx, Sql("ListRulesetWizardServers"), rulesetId);
}

}  // namespace corvd::db
