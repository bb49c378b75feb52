#pragma once
// The token optimizer the daemon hands to its gateway: per-ruleset settings read from the
// linked policy and cached in memory, the tool schema cache, the per-session suppression of
// unchanged tool lists, lazy loading and the description limit, the result cache, the result
// budget with its read-more pages, null stripping, the compact encoding and the usage counts.
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <utility>

#include "base/task_group.hpp"
#include "optimizer/optimizer.hpp"
#include "optimizer/result_cache.hpp"
#include "optimizer/schema_cache.hpp"
#include "optimizer/usage_recorder.hpp"

namespace corvd::optimizer {

// Which schema hash each (shim session, server) was last sent.
class SessionDedup {
 public:
  bool AlreadySent(std::string_view sessionId, std::string_view serverId, std::string_view hash) const;
  void RecordSent(std::string_view sessionId, std::string_view serverId, std::string_view hash);

 private:
  mutable std::shared_mutex mu_;
  std::map<std::pair<std::string, std::string>, std::string, std::less<>> sent_;
};

// How long a read-more page stays readable before the sweep deletes it.
inline constexpr std::chrono::hours kReadMorePageLifetime{24};

class TokenOptimizer : public Optimizer {
 public:
  struct Options {
    ResultCache::Clock clock;        // the time of cache writes and usage buckets; now by default
    UsageRecorder::Logger usageLog;  // row-level lines of flushes and roll-ups
  };
  TokenOptimizer();
  explicit TokenOptimizer(Options options);
  ~TokenOptimizer() override;

  void SetDatabase(db::DB* database) override;

  TokenOptimizerSettings Settings(std::string_view rulesetId) override;
  void InvalidateSettings(std::string_view rulesetId) override;
  void ClearSettings() override;

  std::optional<CachedToolList> CachedTools(std::string_view serverId) override;
  bool HasSchemaCache() const override { return schema_ != nullptr; }
  base::Status CacheToolList(std::string_view serverId, const std::vector<mcp::Tool>& tools) override;
  void InvalidateToolList(std::string_view serverId) override;
  base::Result<mcp::CallToolResult> ToolSchemaResult(std::string_view serverId, std::string_view toolName,
                                                     const ToolVisibility& visible = {}) override;
  bool AlreadySent(std::string_view sessionId, std::string_view serverId, std::string_view hash) override;
  void RecordSent(std::string_view sessionId, std::string_view serverId, std::string_view hash) override;
  bool ShouldLazyLoad(const std::vector<mcp::Tool>& tools, const TokenOptimizerSettings& settings) override;
  std::vector<mcp::Tool> RewriteTools(std::vector<mcp::Tool> tools) override;
  std::vector<mcp::Tool> TruncateDescriptions(std::vector<mcp::Tool> tools, int64_t limit) override;

  base::Result<mcp::CallToolResult> ReadMore(const base::Context& ctx, std::string_view responseId,
                                             int64_t page) override;
  bool HasResultCache() const override { return db_ != nullptr; }
  bool IsToolCacheable(std::string_view toolName) override;
  std::string CanonicalArgsHash(std::string_view serverId, std::string_view toolName,
                                const boost::json::object* args) override;
  std::string CallCacheKey(std::string_view serverId, std::string_view rulesetId, std::string_view credentialScope,
                           std::string_view toolName, const boost::json::object* args) override;
  std::optional<mcp::CallToolResult> CachedResult(const base::Context& ctx, std::string_view key) override;
  void StoreResult(std::string_view serverId, std::string_view key, const mcp::CallToolResult& r,
                   int64_t ttlSeconds) override;
  bool HasBudget() const override { return db_ != nullptr; }
  base::Result<mcp::CallToolResult> EnforceBudget(const base::Context& ctx, std::string_view serverId,
                                                  std::string_view toolName, mcp::CallToolResult result,
                                                  int64_t budgetTokens) override;
  std::optional<std::string> StripNullEmptyJSON(std::string_view text) override;
  std::string EncodeTOON(std::string_view text) override;

  void Record(std::string_view serverId, std::string_view counter, int64_t amount) override;
  std::map<std::string, int64_t> UsageTotals() override;
  base::Status FlushUsage(const base::Context& ctx) override;
  base::Status RollupUsage(const base::Context& ctx) override;
  base::Status SweepCaches(const base::Context& ctx) override;

  // Waits for the background cache writes (tests, shutdown).
  void WaitStores(std::chrono::milliseconds limit);

 private:
  Options options_;
  db::DB* db_ = nullptr;
  std::unique_ptr<SchemaCache> schema_;
  ResultCache results_{nullptr};
  SessionDedup dedup_;
  UsageRecorder usage_;
  mutable std::shared_mutex settingsMu_;
  std::map<std::string, TokenOptimizerSettings, std::less<>> settings_;
  // Cache writes run off the request; declared last, so they are joined first.
  base::TaskGroup stores_;
};

}  // namespace corvd::optimizer
