/*
 * Stores each server's tool list as one JSON text with its hash, and keeps small counters in the
 * settings table. UpsertCache writes list and hash together and GetCache hands back both as
 * stored, so a caller can compare hashes without reading the list. Without a database, reads find
 * nothing or zero and writes do nothing.
 */
#include "optimizer/schema_cache.hpp"

#include <boost/json.hpp>

#include "base/encoding.hpp"
#include "base/json.hpp"
#include "base/timefmt.hpp"
#include "base/uuid.hpp"
#include "db/db.hpp"
#include "db/queries_caches.hpp"
#include "db/queries_settings.hpp"
#include "optimizer/optimizer.hpp"

namespace corvd::optimizer {

std::string sha256Hash(std::string_view bytes) {
  return base::Sha256Hex(bytes);
}

// Tools keep the order of the vector, so the same tools listed in another order give another text
// and another hash.
std::string ToolListJSON(const std::vector<mcp::Tool>& tools) {
  boost::json::array a;
  a.reserve(tools.size());
  for (const auto& t : tools) a.emplace_back(t.Json());
  return base::json::Marshal(a);
}

base::Status SchemaCache::UpsertCache(std::string_view serverId, const std::vector<mcp::Tool>& tools,
                                      int64_t lifetimeSeconds) {
  if (!db_) return base::Ok();
  // Serialized once, so that the hash describes exactly the bytes that are stored.
  const std::string full = ToolListJSON(tools);
  const std::string expires =
      base::FormatSQLiteDateTime(std::chrono::system_clock::now() + std::chrono::seconds(lifetimeSeconds));
  return db::CacheQueries(db_->Write())
      .UpsertToolSchemaCache(base::Context::Background(), base::NewUUIDv4(), serverId, sha256Hash(full), full,
                             static_cast<int64_t>(tools.size()), expires);
}

std::optional<CachedToolList> SchemaCache::GetCache(std::string_view serverId) const {
  if (!db_) return std::nullopt;
  auto row = db::CacheQueries(db_->Read()).GetToolSchemaCache(base::Context::Background(), serverId);
  if (!row) return std::nullopt;
  // The hash is the one saved by UpsertCache; it is not computed again from the text.
  return CachedToolList{std::move(row->full_json), std::move(row->schema_hash)};
}

void SchemaCache::InvalidateCache(std::string_view serverId) {
  if (!db_) return;
  (void)db::CacheQueries(db_->Write()).DeleteToolSchemaCache(base::Context::Background(), serverId);
}

namespace {

std::string StatKey(std::string_view serverId, std::string_view name) {
  return "topt_stat_" + std::string(serverId) + "_" + std::string(name);
}

// Turns a setting into a count, with 0 for a failed read or a text that is not wholly a number.
// "12" gives 12, while "12x" gives 0 because stoll stops after two of three characters.
int64_t ParseCount(const base::Result<std::string>& text) {
  if (!text) return 0;
  try {
    std::size_t used = 0;
    long long n = std::stoll(*text, &used);
    return used == text->size() ? n : 0;
  } catch (...) {
    return 0;
  }
}

}  // namespace

void SchemaCache::IncrStat(const base::Context& ctx, std::string_view serverId, std::string_view name) {
  if (!db_) return;
  const std::string key = StatKey(serverId, name);
  // A counter not yet in the settings reads as 0, so the first call writes "1".
  const int64_t n = ParseCount(db::SettingsQueries(db_->Read()).GetSetting(ctx, key));
  (void)db::SettingsQueries(db_->Write()).SetSetting(ctx, key, std::to_string(n + 1));
}

int64_t SchemaCache::GetStatValue(const base::Context& ctx, std::string_view serverId, std::string_view name) const {
  if (!db_) return 0;
  return ParseCount(db::SettingsQueries(db_->Read()).GetSetting(ctx, StatKey(serverId, name)));
}

}  // namespace corvd::optimizer
