#pragma once
// The token optimizer as the tool-call road and the agent endpoint use it: the settings of a
// ruleset, the tool schema cache, the per-session suppression of unchanged tool lists, lazy
// loading, the result cache, the result budget with its read-more pages, null stripping, the
// compact encoding and the usage counters. The default implementation is the optimizer with
// every switch off and no caches; the full optimizer derives from it and overrides.
#include <boost/json/object.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "mcp/types.hpp"

namespace corvd::db {
class DB;
}

namespace corvd::optimizer {

// The optimizer settings of one ruleset; the defaults have every switch off.
struct TokenOptimizerSettings {
  bool SchemaCacheEnabled = false;
  int64_t SchemaCacheTTLSeconds = 3600;
  bool LazyLoadingEnabled = false;
  int64_t LazyToolThreshold = 20;
  bool SessionDedupEnabled = false;
  bool BudgetEnabled = false;
  int64_t BudgetTokens = 8000;
  bool NullStripEnabled = false;
  int64_t NullStripThresholdTokens = 1000;
  bool DescLimitEnabled = false;
  int64_t DescLimitChars = 200;
  bool ResultCacheEnabled = false;
  int64_t ResultCacheTTLSeconds = 300;
  bool ToonEnabled = false;
};

// An upstream's full tool list as the schema cache holds it.
struct CachedToolList {
  std::string json;  // the JSON array of tool definitions
  std::string hash;  // 64 hex digits of its SHA-256
};

// Usage counter names.
inline constexpr std::string_view kUsageToolCalls = "tool_calls";
inline constexpr std::string_view kUsageTokensRouted = "tokens_routed";
inline constexpr std::string_view kUsageTokensSaved = "tokens_saved";
inline constexpr std::string_view kUsageSaveResultCache = "save_result_cache";
inline constexpr std::string_view kUsageSaveBudgetTrunc = "save_budget_trunc";
inline constexpr std::string_view kUsageSaveNullStrip = "save_null_strip";
inline constexpr std::string_view kUsageSaveToon = "save_toon";
inline constexpr std::string_view kUsageSaveSchemaCache = "save_schema_cache";
inline constexpr std::string_view kUsageSaveSessionDedup = "save_session_dedup";
inline constexpr std::string_view kUsageSaveLazyLoad = "save_lazy_load";
inline constexpr std::string_view kUsageSaveDescLimit = "save_desc_limit";

// The synthetic tools the gateway answers itself.
inline constexpr std::string_view kToolGetSchema = "corvd_get_tool_schema";
inline constexpr std::string_view kToolReadMore = "corvd_read_more";
inline constexpr std::string_view kToolCachedMarker = "corvd_cached";

// The synthetic tool corvd_read_more as tool lists carry it.
mcp::Tool ReadMoreTool();

// The arguments of the synthetic tools as a caller sent them; a member that is missing or of
// another type reads as empty or 0, a fractional page as its whole part.
struct SyntheticToolArgs {
  std::string toolName;    // corvd_get_tool_schema
  std::string responseId;  // corvd_read_more
  int64_t page = 0;        // corvd_read_more
};
SyntheticToolArgs ReadSyntheticToolArgs(const boost::json::object& args);

// Whether the asking session's tool list holds a tool.
using ToolVisibility = std::function<bool(std::string_view)>;

class Optimizer {
 public:
  virtual ~Optimizer() = default;

  // The store the caches and the usage counts live in; called once, before the gateway starts.
  virtual void SetDatabase(db::DB* /*database*/) {}

  // ---- settings ----
  virtual TokenOptimizerSettings Settings(std::string_view /*rulesetId*/) { return {}; }
  // Drops one ruleset's cached settings, or all of them, so the next lookup reads the store.
  virtual void InvalidateSettings(std::string_view /*rulesetId*/) {}
  virtual void ClearSettings() {}

  // ---- tool lists ----
  // The unexpired cached list of the server; none without a schema cache.
  virtual std::optional<CachedToolList> CachedTools(std::string_view /*serverId*/) { return std::nullopt; }
  virtual bool HasSchemaCache() const { return false; }
  // Set-up stores each upstream's complete list; the upstream's list-changed notice drops it.
  virtual base::Status CacheToolList(std::string_view /*serverId*/, const std::vector<mcp::Tool>& /*tools*/) {
    return {};
  }
  virtual void InvalidateToolList(std::string_view /*serverId*/) {}
  // The answer to corvd_get_tool_schema; a tool that visible leaves out is not found.
  virtual base::Result<mcp::CallToolResult> ToolSchemaResult(std::string_view /*serverId*/,
                                                             std::string_view /*toolName*/,
                                                             const ToolVisibility& /*visible*/ = {}) {
    return mcp::CallToolResult::Text("Schema cache not available.");
  }
  virtual bool AlreadySent(std::string_view /*sessionId*/, std::string_view /*serverId*/, std::string_view /*hash*/) {
    return false;
  }
  virtual void RecordSent(std::string_view /*sessionId*/, std::string_view /*serverId*/, std::string_view /*hash*/) {}
  virtual bool ShouldLazyLoad(const std::vector<mcp::Tool>& /*tools*/, const TokenOptimizerSettings& /*settings*/) {
    return false;
  }
  virtual std::vector<mcp::Tool> RewriteTools(std::vector<mcp::Tool> tools) { return tools; }
  virtual std::vector<mcp::Tool> TruncateDescriptions(std::vector<mcp::Tool> tools, int64_t /*limit*/) { return tools; }

  // ---- results ----
  // The answer to corvd_read_more.
  virtual base::Result<mcp::CallToolResult> ReadMore(const base::Context& /*ctx*/, std::string_view /*responseId*/,
                                                     int64_t /*page*/) {
    return base::Fail("read-more pages are not available");
  }
  virtual bool HasResultCache() const { return false; }
  virtual bool IsToolCacheable(std::string_view /*toolName*/) { return false; }
  virtual std::string CanonicalArgsHash(std::string_view /*serverId*/, std::string_view /*toolName*/,
                                        const boost::json::object* /*args*/) {
    return {};
  }
  // The key of a call on the tool-call road: also over the call's ruleset and the credentials
  // its upstream runs with.
  virtual std::string CallCacheKey(std::string_view serverId, std::string_view /*rulesetId*/,
                                   std::string_view /*credentialScope*/, std::string_view toolName,
                                   const boost::json::object* args) {
    return CanonicalArgsHash(serverId, toolName, args);
  }
  virtual std::optional<mcp::CallToolResult> CachedResult(const base::Context& /*ctx*/, std::string_view /*key*/) {
    return std::nullopt;
  }
  // Stores in the background; failures are ignored.
  virtual void StoreResult(std::string_view /*serverId*/, std::string_view /*key*/, const mcp::CallToolResult& /*r*/,
                           int64_t /*ttlSeconds*/) {}
  virtual bool HasBudget() const { return false; }
  virtual base::Result<mcp::CallToolResult> EnforceBudget(const base::Context& /*ctx*/, std::string_view /*serverId*/,
                                                          std::string_view /*toolName*/, mcp::CallToolResult result,
                                                          int64_t /*budgetTokens*/) {
    return result;
  }
  // The stripped text when it shrank; nullopt otherwise (and on failure).
  virtual std::optional<std::string> StripNullEmptyJSON(std::string_view /*text*/) { return std::nullopt; }
  // The TOON text; the input unchanged when it is not JSON or not shorter.
  virtual std::string EncodeTOON(std::string_view text) { return std::string(text); }

  // ---- usage ----
  // Adds amount to the server's counter of the current hour; amounts of 0 or less are ignored.
  virtual void Record(std::string_view /*serverId*/, std::string_view /*counter*/, int64_t /*amount*/) {}
  // Each counter's sum over what is held in memory.
  virtual std::map<std::string, int64_t> UsageTotals() { return {}; }
  // Moves the counts to the store (the flush task, and once more at shutdown).
  virtual base::Status FlushUsage(const base::Context& /*ctx*/) { return {}; }
  // Folds old hourly and daily rows; deletes expired cached results and old read-more pages.
  virtual base::Status RollupUsage(const base::Context& /*ctx*/) { return {}; }
  virtual base::Status SweepCaches(const base::Context& /*ctx*/) { return {}; }
};

}  // namespace corvd::optimizer
