/*
 * Joins the separate optimizations behind the one object that the gateway calls. Most methods
 * forward to a free function or to a member that does the work; what is kept here is the settings
 * cache, the database pointer and the background writes of results. SetDatabase connects the parts
 * that need storage, and before it they run without one: lookups miss and cache writes are
 * skipped. Settings and session hashes have their own locks, and neither lock is held during a
 * database call.
 */
#include "optimizer/token_optimizer.hpp"

#include "db/db.hpp"
#include "db/queries_token_optimizer_policies.hpp"
#include "optimizer/budget.hpp"
#include "optimizer/strip_null.hpp"
#include "optimizer/tool_list_shaping.hpp"
#include "optimizer/toon.hpp"

namespace corvd::optimizer {

namespace {

// Serves both as the time limit given to a background write and as the longest wait for such
// writes in the destructor.
constexpr std::chrono::seconds kStoreTimeout{30};

// The row holds its switches as integers, and any value other than 0 turns one on. Lifetimes,
// thresholds and limits are copied as they are, without a range check.
TokenOptimizerSettings FromRow(const db::TokenOptimizerPolicyRow& r) {
  TokenOptimizerSettings s;
  s.SchemaCacheEnabled = r.schema_cache_enabled != 0;
  s.SchemaCacheTTLSeconds = r.schema_cache_ttl_seconds;
  s.LazyLoadingEnabled = r.lazy_loading_enabled != 0;
  s.LazyToolThreshold = r.lazy_tool_threshold;
  s.SessionDedupEnabled = r.session_dedup_enabled != 0;
  s.BudgetEnabled = r.budget_enabled != 0;
  s.BudgetTokens = r.budget_tokens;
  s.NullStripEnabled = r.null_strip_enabled != 0;
  s.NullStripThresholdTokens = r.null_strip_threshold_tokens;
  s.DescLimitEnabled = r.desc_limit_enabled != 0;
  s.DescLimitChars = r.desc_limit_chars;
  s.ResultCacheEnabled = r.result_cache_enabled != 0;
  s.ResultCacheTTLSeconds = r.result_cache_ttl_seconds;
  s.ToonEnabled = r.toon_enabled != 0;
  return s;
}

}  // namespace

// True only if the last hash recorded for this session and server equals the given one. After h1
// and then h2 are recorded, h1 counts as not sent, so a list that changes back is sent again.
bool SessionDedup::AlreadySent(std::string_view sessionId, std::string_view serverId, std::string_view hash) const {
  // Callers without a session id would share one entry and suppress each other's lists, so they
  // are told that nothing was sent.
  if (sessionId.empty()) return false;
  std::shared_lock lk(mu_);
  auto it = sent_.find(std::make_pair(std::string(sessionId), std::string(serverId)));
  return it != sent_.end() && it->second == hash;
}

void SessionDedup::RecordSent(std::string_view sessionId, std::string_view serverId, std::string_view hash) {
  std::unique_lock lk(mu_);
  sent_.insert_or_assign(std::make_pair(std::string(sessionId), std::string(serverId)), std::string(hash));
}

TokenOptimizer::TokenOptimizer() : TokenOptimizer(Options{}) {}

TokenOptimizer::TokenOptimizer(Options options)
    : options_(std::move(options)), results_(nullptr, options_.clock), usage_(options_.clock, options_.usageLog) {}

TokenOptimizer::~TokenOptimizer() {
  // Background writes use the database through a borrowed pointer, so the database must outlive
  // this wait.
  stores_.Wait(kStoreTimeout);
}

// Sets the three storage members together so that they agree on the database. Null disconnects
// them again: schema_ goes away, and results_ stays usable but finds and stores nothing. The
// database is not owned here.
void TokenOptimizer::SetDatabase(db::DB* database) {
  db_ = database;
  schema_ = database ? std::make_unique<SchemaCache>(database) : nullptr;
  results_ = ResultCache(database, options_.clock);
}

// Looks in memory first, then reads the linked policy and remembers the outcome. A ruleset without
// a policy gets the defaults, and these are remembered too, so a policy linked later shows only
// after InvalidateSettings or ClearSettings. The settings are returned by value, so clearing the
// cache does not disturb a caller.
TokenOptimizerSettings TokenOptimizer::Settings(std::string_view rulesetId) {
  if (rulesetId.empty()) return {};
  {
    // The shared lock ends with this block: the database is read without a lock, and taking the
    // unique lock below while still holding this one would deadlock.
    std::shared_lock lk(settingsMu_);
    if (auto it = settings_.find(rulesetId); it != settings_.end()) return it->second;
  }
  TokenOptimizerSettings s;
  if (db_) {
    auto row = db::TokenOptimizerPolicyQueries(db_->Read())
                   .GetTokenOptimizerPolicyForRuleset(base::Context::Background(), rulesetId);
    if (row) s = FromRow(*row);
  }
  std::unique_lock lk(settingsMu_);
  // Two threads may both miss and both read the policy, so this must accept an entry that already
  // exists.
  settings_.insert_or_assign(std::string(rulesetId), s);
  return s;
}

void TokenOptimizer::InvalidateSettings(std::string_view rulesetId) {
  std::unique_lock lk(settingsMu_);
  if (auto it = settings_.find(rulesetId); it != settings_.end()) settings_.erase(it);
}

void TokenOptimizer::ClearSettings() {
  std::unique_lock lk(settingsMu_);
  settings_.clear();
}

std::optional<CachedToolList> TokenOptimizer::CachedTools(std::string_view serverId) {
  if (!schema_) return std::nullopt;
  return schema_->GetCache(serverId);
}

base::Status TokenOptimizer::CacheToolList(std::string_view serverId, const std::vector<mcp::Tool>& tools) {
  if (!schema_) return base::Ok();
  // The lifetime is the fixed 3600 seconds, as the list belongs to a server and no ruleset is
  // known here.
  return schema_->UpsertCache(serverId, tools, kSchemaCacheLifetimeSeconds);
}

void TokenOptimizer::InvalidateToolList(std::string_view serverId) {
  if (schema_) schema_->InvalidateCache(serverId);
}

base::Result<mcp::CallToolResult> TokenOptimizer::ToolSchemaResult(std::string_view serverId, std::string_view toolName,
                                                                   const ToolVisibility& visible) {
  // schema_.get() is null while there is no database, so GetToolSchemaResult must accept a null
  // cache.
  return GetToolSchemaResult(schema_.get(), serverId, toolName, visible);
}

bool TokenOptimizer::AlreadySent(std::string_view sessionId, std::string_view serverId, std::string_view hash) {
  return dedup_.AlreadySent(sessionId, serverId, hash);
}

void TokenOptimizer::RecordSent(std::string_view sessionId, std::string_view serverId, std::string_view hash) {
  dedup_.RecordSent(sessionId, serverId, hash);
}

bool TokenOptimizer::ShouldLazyLoad(const std::vector<mcp::Tool>& tools, const TokenOptimizerSettings& settings) {
  // The namespace is spelled out because the plain name would find this member again and recurse
  // without end. The same holds for the other forwarders whose free function takes the same
  // arguments.
  return optimizer::ShouldLazyLoad(tools, settings);
}

std::vector<mcp::Tool> TokenOptimizer::RewriteTools(std::vector<mcp::Tool> tools) {
  return optimizer::RewriteTools(tools);
}

std::vector<mcp::Tool> TokenOptimizer::TruncateDescriptions(std::vector<mcp::Tool> tools, int64_t limit) {
  return optimizer::TruncateDescriptions(std::move(tools), limit);
}

base::Result<mcp::CallToolResult> TokenOptimizer::ReadMore(const base::Context& ctx, std::string_view responseId,
                                                           int64_t page) {
  return ReadMoreHandler(ctx, db_, responseId, page);
}

bool TokenOptimizer::IsToolCacheable(std::string_view toolName) {
  return optimizer::IsToolCacheable(toolName);
}

std::string TokenOptimizer::CanonicalArgsHash(std::string_view serverId, std::string_view toolName,
                                              const boost::json::object* args) {
  return optimizer::CanonicalArgsHash(serverId, toolName, args);
}

std::string TokenOptimizer::CallCacheKey(std::string_view serverId, std::string_view rulesetId,
                                         std::string_view credentialScope, std::string_view toolName,
                                         const boost::json::object* args) {
  // The result cache must be read and written under this key, not under CanonicalArgsHash, which
  // leaves out ruleset and credentials.
  return RoadCacheKey(serverId, rulesetId, credentialScope, toolName, args);
}

std::optional<mcp::CallToolResult> TokenOptimizer::CachedResult(const base::Context& ctx, std::string_view key) {
  return results_.Get(ctx, key);
}

// Queues the write and returns, so CachedResult may still miss until the task has run. The ids are
// copied into strings because the views may be gone by then, and the copy of results_ keeps the
// database it had when queued. The lifetime counts from when the task runs, as Set reads the
// clock. A failed write is dropped and costs only a later miss.
void TokenOptimizer::StoreResult(std::string_view serverId, std::string_view key, const mcp::CallToolResult& r,
                                 int64_t ttlSeconds) {
  if (!db_) return;
  // The task holds its own copy: the shaping that follows never changes what is stored.
  stores_.Go(kStoreTimeout,
             [cache = results_, server = std::string(serverId), k = std::string(key), result = r,
              ttlSeconds](const base::Context& ctx) { (void)cache.Set(ctx, server, k, result, ttlSeconds); });
}

base::Result<mcp::CallToolResult> TokenOptimizer::EnforceBudget(const base::Context& ctx, std::string_view serverId,
                                                                std::string_view toolName, mcp::CallToolResult result,
                                                                int64_t budgetTokens) {
  return optimizer::EnforceBudget(ctx, serverId, toolName, std::move(result), db_, budgetTokens);
}

// Gives a text only when it saves something: {"a":1,"b":null} goes from 16 characters to 7 and is
// returned. Text that is not JSON and text that would not get shorter both give nullopt, so the
// caller stays with what it has.
std::optional<std::string> TokenOptimizer::StripNullEmptyJSON(std::string_view text) {
  auto stripped = optimizer::StripNullEmptyJSON(text);
  if (!stripped || !stripped->shorter) return std::nullopt;
  return std::move(stripped->text);
}

std::string TokenOptimizer::EncodeTOON(std::string_view text) {
  return optimizer::EncodeTOON(text);
}

void TokenOptimizer::Record(std::string_view serverId, std::string_view counter, int64_t amount) {
  usage_.Record(serverId, counter, amount);
}

std::map<std::string, int64_t> TokenOptimizer::UsageTotals() {
  return usage_.GetTotals();
}

base::Status TokenOptimizer::FlushUsage(const base::Context& ctx) {
  // usage_ is built without a database, so the current one is passed with each flush and roll-up
  // and may be null.
  return usage_.FlushAll(ctx, db_);
}

base::Status TokenOptimizer::RollupUsage(const base::Context& ctx) {
  return usage_.Rollup(ctx, db_);
}

base::Status TokenOptimizer::SweepCaches(const base::Context& ctx) {
  // The page lifetime of 24 hours reaches the sweep as 86400 seconds. Cached results are not
  // affected by it, as they carry their own expiry.
  return results_.Sweep(ctx, std::chrono::duration_cast<std::chrono::seconds>(kReadMorePageLifetime));
}

void TokenOptimizer::WaitStores(std::chrono::milliseconds limit) {
  stores_.Wait(limit);
}

}  // namespace corvd::optimizer
