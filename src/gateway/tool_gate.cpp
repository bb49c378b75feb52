/*
 * Decides which tools a client sees and in what shape, and holds the scanner for tool results. A
 * listing goes through filterTools, which drops the tools that the integrity status, the session's
 * capabilities or the policy hide, and then through shapeToolList, which applies the ruleset's
 * optimizer settings and records the tokens saved. The scanner is built from stored settings at
 * construction and again on each scanner settings change. Readers take a shared pointer to it
 * under a lock, so a reload can swap it while results are being scanned.
 */
#include "gateway/tool_gate.hpp"

#include "db/queries_integrity.hpp"
#include "gateway/control_plane_road.hpp"
#include "gateway/scanner_config.hpp"
#include "gateway/tool_visibility.hpp"
#include "optimizer/optimizer.hpp"
#include "optimizer/schema_cache.hpp"
#include "policy/context.hpp"
#include "policy/engine.hpp"
#include "scanner/scanner.hpp"

namespace corvd::gateway {

ToolGate::ToolGate(policy::PolicyEngine& policy, optimizer::Optimizer& optimizer, gateway::IntegrityStore& integrity,
                   SettingsChanged& settings, base::OptionalRef<db::DB> database, const base::Context& life,
                   LineLogger log, HubSink hub)
    : policy_(policy),
      optimizer_(optimizer),
      database_(database),
      life_(life),
      log_(std::move(log)),
      hub_(std::move(hub)),
      integrity_(integrity),
      scanner_(std::make_shared<const scanner::Scanner>(DefaultScannerConfig())) {
  // The member initialiser has already set a scanner with the default configuration, so
  // CurrentScanner has one to return even when there is no store to load from.
  reloadScannerConfig(life_);
  scannerSettings_ = settings.Listen([this](const base::Context& ctx, const SettingsChange& change) {
    if (change.area == SettingsArea::Scanner) reloadScannerConfig(ctx);
  });
}

bool ToolGate::toolVisible(std::string_view serverId, std::string_view rulesetId, const team::CapabilityMap* caps,
                           std::string_view tool) {
  return ToolVisible(integrity_.GetStatus(serverId, tool), caps, tool,
                     [&] { return policy_.GetToolMode(GoverningRuleset(serverId, rulesetId), serverId, tool); });
}

std::vector<mcp::Tool> ToolGate::filterTools(const base::Context& ctx, std::string_view serverId,
                                             std::vector<mcp::Tool> tools) {
  std::string rulesetId = policy::RulesetIDFromContext(ctx);
  const team::CapabilityMap* caps = CapabilitiesFromContext(ctx);
  std::vector<mcp::Tool> kept;
  kept.reserve(tools.size());
  for (auto& tool : tools) {
    // The name is read before the tool is moved from, and the kept tools stay in their listed
    // order.
    if (toolVisible(serverId, rulesetId, caps, tool.Name())) kept.push_back(std::move(tool));
  }
  return shapeToolList(ctx, serverId, rulesetId, std::move(kept));
}

std::vector<mcp::Tool> ToolGate::shapeToolList(const base::Context&, std::string_view serverId,
                                               std::string_view rulesetId, std::vector<mcp::Tool> tools) {
  optimizer::Optimizer& opt = optimizer_;
  const optimizer::TokenOptimizerSettings settings = opt.Settings(rulesetId);
  auto record = [&](std::string_view counter, std::size_t before, const std::vector<mcp::Tool>& after) {
    // Savings are counted as four bytes of JSON to a token: 1000 bytes cut to 600 records 100. The
    // sizes are made signed first, so a list that grew gives a negative number and is skipped
    // instead of wrapping round to a huge saving.
    const auto saved = (static_cast<int64_t>(before) - static_cast<int64_t>(optimizer::ToolListJSON(after).size())) / 4;
    if (saved <= 0) return;
    opt.Record(serverId, counter, saved);
    opt.Record(serverId, optimizer::kUsageTokensSaved, saved);
  };
  if (opt.ShouldLazyLoad(tools, settings)) {
    const std::size_t before = optimizer::ToolListJSON(tools).size();
    tools = opt.RewriteTools(std::move(tools));
    record(optimizer::kUsageSaveLazyLoad, before, tools);
  }
  // Added after the lazy-loading rewrite, which therefore leaves it alone, and before the next
  // size is taken, so that its own bytes do not count against the description saving.
  if (settings.BudgetEnabled) tools.push_back(optimizer::ReadMoreTool());
  if (settings.DescLimitEnabled) {
    const std::size_t before = optimizer::ToolListJSON(tools).size();
    tools = opt.TruncateDescriptions(std::move(tools), settings.DescLimitChars);
    record(optimizer::kUsageSaveDescLimit, before, tools);
  }
  return tools;
}

void ToolGate::ScanTools(std::string_view serverId, const std::vector<mcp::Tool>& tools) {
  persistTools(serverId, tools);
}

void ToolGate::LoadIntegrityStatuses(const base::Context& ctx) {
  if (!database_) return;
  // A failed read leaves the statuses in memory as they were.
  if (auto rows = db::IntegrityQueries(database_->Read()).LoadAllIntegrityStatuses(ctx)) integrity_.LoadAll(*rows);
}

std::shared_ptr<const scanner::Scanner> ToolGate::CurrentScanner() const {
  // The lock covers just the pointer copy. The caller's copy keeps that scanner alive even if a
  // reload replaces it meanwhile.
  std::shared_lock lk(scannerMu_);
  return scanner_;
}

void ToolGate::reloadScannerConfig(const base::Context& ctx) {
  if (!database_) return;
  // Built before the lock is taken, so the store read does not hold up callers of CurrentScanner.
  auto fresh = std::make_shared<const scanner::Scanner>(loadScannerConfig(ctx, database_->Read()));
  std::unique_lock lk(scannerMu_);
  scanner_ = std::move(fresh);
}

}  // namespace corvd::gateway
