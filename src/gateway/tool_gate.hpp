#pragma once
// ToolGate: what a client of an upstream sees of its tools. It pins every listed definition by
// its hash (a tool added or changed later is held for review), hides held and disabled tools,
// applies the optimizer's token-saving rewrites to the list, and keeps the response scanner
// that tool results pass.
#include <memory>
#include <shared_mutex>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/optional_ref.hpp"
#include "db/db.hpp"
#include "gateway/config.hpp"
#include "gateway/context.hpp"
#include "gateway/integrity.hpp"
#include "gateway/settings_changed.hpp"
#include "mcp/types.hpp"

namespace corvd::policy {
class PolicyEngine;
}
namespace corvd::scanner {
class Scanner;
}

namespace corvd::optimizer {
class Optimizer;
}

namespace corvd::gateway {

class ToolGate {
 public:
  // With a store, the scanner settings are read now and again whenever settings says they
  // changed. integrity is the review statuses it pins by (shared with the REST handlers that
  // decide them). life bounds the store work done outside a caller's context (persisting a
  // listing); log and hub take its lines and events.
  ToolGate(policy::PolicyEngine& policy, optimizer::Optimizer& optimizer, gateway::IntegrityStore& integrity,
           SettingsChanged& settings, base::OptionalRef<db::DB> database, const base::Context& life, LineLogger log,
           HubSink hub);
  ToolGate(const ToolGate&) = delete;
  ToolGate& operator=(const ToolGate&) = delete;

  // Whether a session of the ruleset (with the capabilities, when it holds a token) sees the
  // tool: not held for review and not disabled.
  bool toolVisible(std::string_view serverId, std::string_view rulesetId, const team::CapabilityMap* caps,
                   std::string_view tool);
  // The tool list a client of the proxy server sees (its ruleset and capabilities from ctx).
  std::vector<mcp::Tool> filterTools(const base::Context& ctx, std::string_view serverId, std::vector<mcp::Tool> tools);
  // Token-saving rewrites of a tool list for the ruleset's optimizer settings (lazy loading,
  // read-more tool, description limit). Every switch is off by default.
  std::vector<mcp::Tool> shapeToolList(const base::Context& ctx, std::string_view serverId, std::string_view rulesetId,
                                       std::vector<mcp::Tool> tools);

  // Refreshes the server's tools rows and pins each definition: a first listing is trusted
  // whole, a tool added or changed later is held and raises an inbound tool-change event.
  // Nothing without a store.
  void persistTools(std::string_view serverId, const std::vector<mcp::Tool>& tools);
  // Records a probed tool list as set-up does.
  void ScanTools(std::string_view serverId, const std::vector<mcp::Tool>& tools);
  // Replaces the in-memory review statuses with the stored ones; nothing without a store.
  void LoadIntegrityStatuses(const base::Context& ctx);
  gateway::IntegrityStore& IntegrityStore() { return integrity_; }

  // The current response scanner (replaced whole, never changed in place).
  std::shared_ptr<const scanner::Scanner> CurrentScanner() const;

 private:
  // Rebuilds the response scanner from the settings; nothing without a store.
  void reloadScannerConfig(const base::Context& ctx);

  policy::PolicyEngine& policy_;
  optimizer::Optimizer& optimizer_;
  const base::OptionalRef<db::DB> database_;
  const base::Context& life_;
  const LineLogger log_;
  const HubSink hub_;

  gateway::IntegrityStore& integrity_;
  mutable std::shared_mutex scannerMu_;  // scanner_
  std::shared_ptr<const scanner::Scanner> scanner_;
  // Last: ended before the members its listener uses.
  SettingsChanged::Subscription scannerSettings_;
};

}  // namespace corvd::gateway
