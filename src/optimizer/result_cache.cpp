/*
 * Answers repeated tool calls from results kept in the database. The name test and the key
 * builders are free functions, and ResultCache takes the finished key as it comes, so Get finds
 * what Set stored only if both sides built the key the same way. Without a database, lookups miss
 * and writes succeed without doing anything.
 */
#include "optimizer/result_cache.hpp"

#include <algorithm>
#include <array>
#include <boost/json.hpp>

#include "base/json.hpp"
#include "base/timefmt.hpp"
#include "base/uuid.hpp"
#include "db/db.hpp"
#include "db/queries_caches.hpp"
#include "optimizer/schema_cache.hpp"

namespace corvd::optimizer {

namespace {

constexpr std::array<std::string_view, 10> kChangingWords = {"write", "create", "update", "delete",  "send",
                                                             "post",  "patch",  "remove", "destroy", "insert"};

std::string ArgsJSON(const boost::json::object* args) {
  // A call without arguments and one with an empty object get different keys: null here, {} below.
  if (!args) return "null";
  std::string out;
  base::json::AppendSorted(out, *args);
  return out;
}

}  // namespace

// The match is on substrings, so it errs towards not caching: "get_updates" contains "update" and
// is refused, though it may only read.
bool IsToolCacheable(std::string_view toolName) {
  std::string lower(toolName);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return std::none_of(kChangingWords.begin(), kChangingWords.end(),
                      [&](std::string_view w) { return lower.find(w) != std::string::npos; });
}

// For server "s", tool "t" and arguments {"b":true,"a":"x"} the hashed text is
// s|t|{"a":"x","b":true}. Changing this layout makes stored results unreachable under their old
// keys.
std::string CanonicalArgsHash(std::string_view serverId, std::string_view toolName, const boost::json::object* args) {
  std::string text(serverId);
  text += '|';
  text += toolName;
  text += '|';
  text += ArgsJSON(args);
  return sha256Hash(text);
}

std::string RoadCacheKey(std::string_view serverId, std::string_view rulesetId, std::string_view credentialScope,
                         std::string_view toolName, const boost::json::object* args) {
  // The scope goes in as its own hash, so that no choice of ids can make two scopes' texts meet.
  std::string scope(rulesetId);
  scope += '\n';
  scope += credentialScope;
  // The scope hash joins the server part, so the final text reads server|scope
  // hash|tool|arguments.
  std::string server(serverId);
  server += '|';
  server += sha256Hash(scope);
  return CanonicalArgsHash(server, toolName, args);
}

ResultCache::ResultCache(db::DB* database, Clock clock) : db_(database), clock_(std::move(clock)) {
  // Calling an empty std::function throws, so a missing clock is replaced here and Set and Sweep
  // can call it unchecked.
  if (!clock_) clock_ = [] { return std::chrono::system_clock::now(); };
}

std::optional<mcp::CallToolResult> ResultCache::Get(const base::Context& ctx, std::string_view key) const {
  if (!db_) return std::nullopt;
  auto row = db::CacheQueries(db_->Read()).GetToolResultCache(ctx, key);
  if (!row) return std::nullopt;
  // A stored text beyond 1 GiB or 1000 levels of nesting is refused and counts as a miss.
  auto parsed = base::json::Parse(row->result_json, {.maxBytes = std::size_t(1) << 30, .maxDepth = 1000});
  if (!parsed) return std::nullopt;
  auto result = mcp::CallToolResult::FromJson(*parsed);
  if (!result) return std::nullopt;
  return std::move(*result);
}

base::Status ResultCache::Set(const base::Context& ctx, std::string_view serverId, std::string_view key,
                              const mcp::CallToolResult& result, int64_t ttlSeconds) const {
  if (!db_) return base::Ok();
  const std::string text = base::json::Marshal(result.Json());
  // With a clock at 12:00:00 and ttlSeconds 300, the row expires at 12:05:00.
  const std::string expires = base::FormatSQLiteDateTime(clock_() + std::chrono::seconds(ttlSeconds));
  return db::CacheQueries(db_->Write()).UpsertToolResultCache(ctx, base::NewUUIDv4(), serverId, key, text, expires);
}

base::Status ResultCache::Sweep(const base::Context& ctx, std::chrono::seconds pageLifetime) const {
  if (!db_) return base::Ok();
  db::CacheQueries q(db_->Write());
  // A failure here ends the sweep, so the old pages stay until a later one.
  if (auto st = q.DeleteExpiredToolResultCache(ctx); !st) return base::WrapFail("delete expired results", st.error());
  const std::string before = base::FormatSQLiteDateTime(clock_() - pageLifetime);
  if (auto st = q.DeleteResponseOverflowBefore(ctx, before); !st)
    return base::WrapFail("delete old read-more pages", st.error());
  return base::Ok();
}

}  // namespace corvd::optimizer
