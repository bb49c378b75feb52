/*
 * Declares the query object for rulesets and the settings that hang on them: access modes per
 * server, modes per tool and a default per client. A caller builds it on a DBTX, calls methods in
 * any order and reads the outcome from the return type. Single rows and lists come back as a
 * Result, most writes as a plain Status, and an OptionalList marks the lists whose empty form is
 * absent.
 */
#pragma once
// Rulesets, server access modes, tool modes and client default rulesets (queries/rulesets.sql).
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

// Holds only a pointer, so it is cheap to create for one piece of work and to copy.
class RulesetQueries {
 public:
  using Ctx = base::Context;
  template <typename T>
  using Result = base::Result<T>;
  using Status = base::Status;
  using sv = std::string_view;

  // Takes a reference so that a null cannot be passed, and keeps its address without owning it:
  // the DBTX must outlive this object.
  explicit RulesetQueries(DBTX& db) : db_(&db) {}

  Result<Ruleset> GetRuleset(const Ctx& ctx, sv id);
  Result<Ruleset> GetRulesetByName(const Ctx& ctx, sv name);
  Result<Ruleset> GetDefaultRuleset(const Ctx& ctx);
  Result<std::vector<Ruleset>> ListRulesets(const Ctx& ctx);
  // Returns the row and not just a Status, unlike the other writes here.
  Result<Ruleset> InsertRuleset(const Ctx& ctx, sv id, sv name);
  Status UpdateRulesetName(const Ctx& ctx, sv name, sv id);
  // Leaves the default ruleset in place.
  Status DeleteRuleset(const Ctx& ctx, sv id);
  Result<std::vector<RulesetServerMode>> ListRulesetServerModes(const Ctx& ctx);
  Result<std::vector<ListProfileServerModesByProfileRow>> ListRulesetServerModesByRuleset(const Ctx& ctx, sv rulesetId);
  Status UpsertRulesetServerMode(const Ctx& ctx, sv id, sv rulesetId, sv serverId, sv accessMode);
  Status DeleteRulesetServerMode(const Ctx& ctx, sv rulesetId, sv serverId);
  Result<std::vector<ListServerAccessModesRow>> ListServerAccessModes(const Ctx& ctx);
  // Absent when the ruleset yields no servers; test the list before use.
  Result<OptionalList<ListProjectRulesetServersRow>> ListServersByRuleset(const Ctx& ctx, sv rulesetId);
  Result<OptionalList<ListRulesetServersRow>> ListRulesetServers(const Ctx& ctx);
  Result<std::vector<RulesetToolOverride>> ListAllToolOverrides(const Ctx& ctx);
  Result<std::vector<RulesetToolOverride>> ListToolOverridesByRuleset(const Ctx& ctx, sv rulesetId);
  // Here id names the override row, while DeleteToolOverride finds it by ruleset, server and tool
  // name.
  Status UpsertToolOverride(const Ctx& ctx, sv id, sv rulesetId, sv serverId, sv toolName, sv mode);
  Status DeleteToolOverride(const Ctx& ctx, sv rulesetId, sv serverId, sv toolName);
  Status DeleteServerToolOverrides(const Ctx& ctx, sv rulesetId, sv serverId);
  // The server's per-tool rows; its whole-server row (empty tool name) stays.
  Status DeletePerToolOverrides(const Ctx& ctx, sv rulesetId, sv serverId);
  // Every server the ruleset gives an access mode, whatever its route, by name.
  Result<std::vector<RulesetWizardServerRow>> ListRulesetWizardServers(const Ctx& ctx, sv rulesetId);
  Status CloneRulesetToolOverrides(const Ctx& ctx, sv targetRulesetId, sv sourceRulesetId);
  Result<ClientDefaultRuleset> GetClientDefaultRuleset(const Ctx& ctx, sv client);
  Result<std::vector<ClientDefaultRuleset>> ListClientDefaultRulesets(const Ctx& ctx);
  Status UpsertClientDefaultRuleset(const Ctx& ctx, sv client, sv rulesetId);
  Status DeleteClientDefaultRuleset(const Ctx& ctx, sv client);

 private:
  DBTX* db_;
};

}  // namespace corvd::db
