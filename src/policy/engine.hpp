#pragma once
// PolicyEngine: the mode of tool T of server S under ruleset R, answered from memory.
// It mirrors the servers' own access modes, the per-ruleset server access modes and the tool
// modes of the store; the writers of those rows call the matching setter after (or, for an
// always-allow decision, before) storing them. A global override (none, safe, lockdown) lives
// only in memory and starts at none.
#include <atomic>
#include <cstdint>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "db/dbtx.hpp"
#include "policy/string_map.hpp"

namespace corvd::policy {

// Tool modes.
inline constexpr std::string_view kModeEnabled = "enabled";
inline constexpr std::string_view kModeApproval = "approval";
inline constexpr std::string_view kModeDisabled = "disabled";

// Access modes of a server. Only "no-access" changes a decision; the others act as "full-access".
inline constexpr std::string_view kAccessFull = "full-access";
inline constexpr std::string_view kAccessReadWrite = "read-write";
inline constexpr std::string_view kAccessReadOnly = "read-only";
inline constexpr std::string_view kAccessNone = "no-access";

// Values of the global override.
inline constexpr uint32_t kOverrideNone = 0;
inline constexpr uint32_t kOverrideSafe = 1;      // every call needs approval
inline constexpr uint32_t kOverrideLockdown = 2;  // every tool is disabled

// "none", "safe" or "lockdown"; any other value reads as "none", as it acts.
std::string_view OverrideName(uint32_t value);

class PolicyEngine {
 public:
  PolicyEngine() = default;
  PolicyEngine(const PolicyEngine&) = delete;
  PolicyEngine& operator=(const PolicyEngine&) = delete;

  // Merges every server's own access mode from the store (entries absent there stay).
  base::Status LoadFromDB(const base::Context& ctx, db::DBTX& pool);
  // Merges the access modes of servers inside rulesets.
  base::Status LoadRulesetsFromDB(const base::Context& ctx, db::DBTX& pool);
  // Replaces every tool mode with the store's rows.
  base::Status LoadToolOverridesFromDB(const base::Context& ctx, db::DBTX& pool);

  void SetMode(std::string_view serverId, std::string_view accessMode);
  // The access mode of a server inside one ruleset; it goes before the server's own mode.
  void SetRulesetMode(std::string_view rulesetId, std::string_view serverId, std::string_view accessMode);
  // Drops it, so the server's own access mode decides again under that ruleset.
  void DeleteRulesetMode(std::string_view rulesetId, std::string_view serverId);
  // The decision for one call or one entry of a tool list. Never fails.
  std::string GetToolMode(std::string_view rulesetId, std::string_view serverId, std::string_view toolName) const;
  // An empty tool name sets the mode of the whole server.
  void SetToolOverride(std::string_view rulesetId, std::string_view serverId, std::string_view toolName,
                       std::string_view mode);
  // Drops the per-tool entries of a ruleset's server; its whole-server entry stays.
  void ClearPerToolOverrides(std::string_view rulesetId, std::string_view serverId);
  void DeleteToolOverride(std::string_view rulesetId, std::string_view serverId, std::string_view toolName);
  void DeleteServerOverrides(std::string_view rulesetId, std::string_view serverId);
  void DeleteRulesetOverrides(std::string_view rulesetId);

  // The global override (kOverrideNone, kOverrideSafe, kOverrideLockdown), read and written
  // atomically without the lock, so a change applies to the next decision of every task.
  uint32_t Override() const { return override_.load(std::memory_order_acquire); }
  void SetOverride(uint32_t value) { override_.store(value, std::memory_order_release); }

 private:
  using ToolModes = StringMap<std::string>;             // tool name ("" = whole server) -> mode
  using ServerToolModes = StringMap<ToolModes>;         // server id -> tool modes
  using RulesetToolModes = StringMap<ServerToolModes>;  // ruleset id ("" = none) -> servers

  mutable std::shared_mutex mu_;
  StringMap<std::string> modes_;                    // server id -> own access mode
  StringMap<StringMap<std::string>> rulesetModes_;  // ruleset id -> server id -> access mode
  RulesetToolModes toolOverrides_;
  std::atomic<uint32_t> override_{kOverrideNone};
};

}  // namespace corvd::policy
