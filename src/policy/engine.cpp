/*
 * Answers tool-mode decisions from three maps held in memory, all guarded by mu_, after checking
 * an atomic override. The loaders fill the maps from the store, the setters and deleters change
 * entries under the exclusive lock, and GetToolMode reads them under the shared one. A decision
 * goes step by step: override, server access, the tool's own entry, the whole-server entry, then
 * enabled.
 */
#include "policy/engine.hpp"

#include <mutex>

#include "db/queries_rulesets.hpp"

namespace corvd::policy {

std::string_view OverrideName(uint32_t value) {
  switch (value) {
    case kOverrideSafe:
      return "safe";
    case kOverrideLockdown:
      return "lockdown";
    default:
      return "none";
  }
}

base::Status PolicyEngine::LoadFromDB(const base::Context& ctx, db::DBTX& pool) {
  auto rows = db::RulesetQueries(pool).ListServerAccessModes(ctx);
  if (!rows) return base::WrapFail("policy: load access modes", rows.error());
  // Taken only once the query has returned, so a slow store does not hold up decisions, and a
  // failed query leaves modes_ as it was.
  std::unique_lock lk(mu_);
  for (auto& row : *rows) modes_[std::move(row.id)] = std::move(row.access_mode);
  return {};
}

base::Status PolicyEngine::LoadRulesetsFromDB(const base::Context& ctx, db::DBTX& pool) {
  auto rows = db::RulesetQueries(pool).ListRulesetServerModes(ctx);
  if (!rows) return base::WrapFail("policy: load profile server modes", rows.error());
  std::unique_lock lk(mu_);
  for (auto& row : *rows)
    rulesetModes_[std::move(row.ruleset_id)][std::move(row.server_id)] = std::move(row.access_mode);
  return {};
}

base::Status PolicyEngine::LoadToolOverridesFromDB(const base::Context& ctx, db::DBTX& pool) {
  auto rows = db::RulesetQueries(pool).ListAllToolOverrides(ctx);
  if (!rows) return base::WrapFail("policy: load tool overrides", rows.error());
  // Built before the lock is taken and then moved in whole, so a decision sees either the old
  // table or the new one, never a half-filled mix.
  RulesetToolModes fresh;
  fresh.reserve(rows->size());
  for (auto& row : *rows)
    fresh[std::move(row.ruleset_id)][std::move(row.server_id)][std::move(row.tool_name)] = std::move(row.mode);
  std::unique_lock lk(mu_);
  toolOverrides_ = std::move(fresh);
  return {};
}

void PolicyEngine::SetMode(std::string_view serverId, std::string_view accessMode) {
  std::unique_lock lk(mu_);
  modes_.insert_or_assign(std::string(serverId), std::string(accessMode));
}

void PolicyEngine::SetRulesetMode(std::string_view rulesetId, std::string_view serverId, std::string_view accessMode) {
  std::unique_lock lk(mu_);
  rulesetModes_[std::string(rulesetId)].insert_or_assign(std::string(serverId), std::string(accessMode));
}

// May leave an empty inner map behind; GetToolMode finds no server in it and goes on to modes_,
// just as if the ruleset had no entry.
void PolicyEngine::DeleteRulesetMode(std::string_view rulesetId, std::string_view serverId) {
  std::unique_lock lk(mu_);
  auto rs = rulesetModes_.find(rulesetId);
  if (rs == rulesetModes_.end()) return;
  if (auto m = rs->second.find(serverId); m != rs->second.end()) rs->second.erase(m);
}

std::string PolicyEngine::GetToolMode(std::string_view rulesetId, std::string_view serverId,
                                      std::string_view toolName) const {
  switch (Override()) {
    case kOverrideSafe:
      return std::string(kModeApproval);
    case kOverrideLockdown:
      return std::string(kModeDisabled);
    default:
      break;
  }

  std::shared_lock lk(mu_);
  // A ruleset's entry for the server replaces the server's own mode, stricter or not.
  const std::string* access = nullptr;
  // The pointer refers into the maps instead of copying, so it is valid only while the shared lock
  // is held.
  if (!rulesetId.empty()) {
    if (auto rs = rulesetModes_.find(rulesetId); rs != rulesetModes_.end()) {
      if (auto m = rs->second.find(serverId); m != rs->second.end()) access = &m->second;
    }
  }
  // Reached with null only when the ruleset has no entry for this server. With "read-only" in the
  // ruleset and "no-access" in modes_, the own mode is not consulted and the tool entries below
  // decide.
  if (!access) {
    if (auto m = modes_.find(serverId); m != modes_.end()) access = &m->second;
  }
  // Must come before the tool entries: a tool stored as enabled stays disabled on a server without
  // access. A server found in neither map passes on.
  if (access && *access == kAccessNone) return std::string(kModeDisabled);

  // The empty ruleset id is an ordinary key here: it holds the modes stored without a ruleset.
  if (auto rs = toolOverrides_.find(rulesetId); rs != toolOverrides_.end()) {
    if (auto srv = rs->second.find(serverId); srv != rs->second.end()) {
      const auto& tools = srv->second;
      // The exact name goes before the whole-server entry. With {"": approval, "read": enabled},
      // the tool "read" gets enabled and "write" gets approval.
      if (auto t = tools.find(toolName); t != tools.end()) return t->second;
      if (auto whole = tools.find(std::string_view()); whole != tools.end()) return whole->second;
    }
  }
  return std::string(kModeEnabled);
}

void PolicyEngine::SetToolOverride(std::string_view rulesetId, std::string_view serverId, std::string_view toolName,
                                   std::string_view mode) {
  std::unique_lock lk(mu_);
  toolOverrides_[std::string(rulesetId)][std::string(serverId)].insert_or_assign(std::string(toolName),
                                                                                 std::string(mode));
}

void PolicyEngine::ClearPerToolOverrides(std::string_view rulesetId, std::string_view serverId) {
  std::unique_lock lk(mu_);
  auto rs = toolOverrides_.find(rulesetId);
  if (rs == toolOverrides_.end()) return;
  auto srv = rs->second.find(serverId);
  if (srv == rs->second.end()) return;
  // The empty key is the whole-server mode, so it alone survives and now decides for each tool of
  // the server.
  std::erase_if(srv->second, [](const auto& entry) { return !entry.first.empty(); });
}

void PolicyEngine::DeleteToolOverride(std::string_view rulesetId, std::string_view serverId,
                                      std::string_view toolName) {
  std::unique_lock lk(mu_);
  auto rs = toolOverrides_.find(rulesetId);
  if (rs == toolOverrides_.end()) return;
  auto srv = rs->second.find(serverId);
  if (srv == rs->second.end()) return;
  // An empty toolName matches the whole-server entry and removes just that one; the per-tool
  // entries stay.
  if (auto t = srv->second.find(toolName); t != srv->second.end()) srv->second.erase(t);
}

// Drops the whole-server entry together with the per-tool ones, while the server's access mode in
// rulesetModes_ is kept.
void PolicyEngine::DeleteServerOverrides(std::string_view rulesetId, std::string_view serverId) {
  std::unique_lock lk(mu_);
  auto rs = toolOverrides_.find(rulesetId);
  if (rs == toolOverrides_.end()) return;
  if (auto srv = rs->second.find(serverId); srv != rs->second.end()) rs->second.erase(srv);
}

void PolicyEngine::DeleteRulesetOverrides(std::string_view rulesetId) {
  std::unique_lock lk(mu_);
  if (auto rs = toolOverrides_.find(rulesetId); rs != toolOverrides_.end()) toolOverrides_.erase(rs);
}

}  // namespace corvd::policy
