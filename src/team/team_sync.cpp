/*
 * Keeps a local cache of an organisation's rulesets and tool catalogue in step with snapshots
 * carried in response headers. RulesetSyncTransport sends the cached versions with a request,
 * returns the reply at once and leaves its headers to two background parsers. Both parsers use
 * ReadSnapshot to decide whether there is something new, then write rows through the database
 * connection. Their failures are logged and do not reach the caller of the request.
 * WaitSyncParsers gives parsers still running a limited time to finish.
 */
#include "team/team_sync.hpp"

#include <boost/json.hpp>
#include <charconv>
#include <thread>

#include "base/encoding.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/task_group.hpp"
#include "base/uuid.hpp"
#include "db/pool.hpp"
#include "db/queries_team.hpp"
#include "db/tx.hpp"

namespace corvd::team {

namespace json = boost::json;
using base::log::Level;

namespace {

// Parsers outlive the response that started them; they are joined at shutdown.
base::TaskGroup& Parsers() {
  // The group is never deleted, so a parser still running at process exit does not meet a
  // destroyed object.
  static auto* group = new base::TaskGroup();  // shared by every connection; lives as long as the process
  return *group;
}

// The whole text must be a number: "12" gives 12, while "12x", an empty text and an overflowing
// value give nothing.
std::optional<int64_t> ParseInt64(std::string_view s) {
  int64_t v = 0;
  if (s.empty()) return std::nullopt;
  const char* b = s.data();
  // std::from_chars does not accept a leading plus sign, so it is stepped over first.
  if (*b == '+') ++b;
  auto [p, ec] = std::from_chars(b, s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// A missing member and one of another type both read as empty, so callers cannot tell them apart.
std::string Text(const json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

// The entries have been checked to be objects before a Snapshot is returned, which lets the
// parsers call get_object on them directly.
struct Snapshot {
  int64_t version = 0;
  json::array entries;
};

// Steps shared by both parsers: the version header, the cached version, the snapshot header
// and its decoding. nullopt when there is nothing to store (each case logged as it says).
std::optional<Snapshot> ReadSnapshot(std::string_view prefix, std::string_view org, const http::Headers& headers,
                                     std::string_view versionHeader, std::string_view snapshotHeader,
                                     base::Result<int64_t> (*maxVersion)(const base::Context&, db::DBTX&,
                                                                         std::string_view),
                                     db::DBTX& dbConn) {
  const std::string p(prefix);
  if (org.empty()) return std::nullopt;
  std::string_view raw = headers.Get(versionHeader);
  if (raw.empty()) return std::nullopt;
  auto v = ParseInt64(raw);
  if (!v) {
    base::log::Record(Level::Warn, p + " invalid " + std::string(versionHeader) + " header",
                      {{"value", json::value(raw)},
                       {"org", json::value(org)},
                       {"err", json::value(fmt::format("strconv.ParseInt: parsing {}: invalid syntax",
                                                       base::json::Marshal(json::value(raw))))}});
    return std::nullopt;
  }
  // If the query fails, cached stays 0 and the work goes on, so a snapshot with another version
  // can still be stored.
  int64_t cached = 0;
  if (auto c = maxVersion(base::Context::Background(), dbConn, org)) {
    cached = *c;
  } else {
    base::log::Record(Level::Warn, p + " failed to query cached version",
                      {{"org", json::value(org)}, {"err", json::value(c.error().Message())}});
  }
  // The test is for equality, not order: with 12 cached, "12" stops here, but both "13" and "11"
  // go on to the snapshot.
  if (*v == cached) return std::nullopt;
  std::string_view s = headers.Get(snapshotHeader);
  if (s.empty()) return std::nullopt;
  // This word stands in place of the encoded data. Nothing is stored, so the cached version stays
  // as it was and the next request announces it again.
  if (s == "oversized") {
    base::log::Record(Level::Warn, p + " oversized snapshot \u2014 skipping update; will retry on next call",
                      {{"org", json::value(org)}, {"worker_version", json::value(*v)}});
    return std::nullopt;
  }
  auto bytes = base::Base64Decode(s);
  if (!bytes) {
    base::log::Record(Level::Warn, p + " failed to base64-decode snapshot",
                      {{"org", json::value(org)}, {"err", json::value(bytes.error().Message())}});
    return std::nullopt;
  }
  auto parsed = base::json::Parse(*bytes);
  if (!parsed || !parsed->is_array()) {
    std::string err = parsed ? "json: cannot unmarshal into a snapshot array" : parsed.error().Message();
    base::log::Record(Level::Warn, p + " failed to unmarshal snapshot JSON",
                      {{"org", json::value(org)}, {"err", json::value(err)}});
    return std::nullopt;
  }
  // All entries are checked before the first write, so one bad entry rejects the snapshot as a
  // whole and leaves the cache untouched.
  for (const auto& e : parsed->get_array()) {
    if (!e.is_object()) {
      base::log::Record(Level::Warn, p + " failed to unmarshal snapshot JSON",
                        {{"org", json::value(org)}, {"err", json::value("json: snapshot entry is not an object")}});
      return std::nullopt;
    }
  }
  return Snapshot{*v, std::move(parsed->get_array())};
}

// The overrides re-encoded with their three members in order; "null" when absent.
std::optional<std::string> OverridesJSON(const json::object& entry) {
  // Three outcomes: absent or null gives the text "null", a list of objects gives its re-encoded
  // form, and anything else gives nullopt, which makes the caller skip the ruleset.
  const auto* o = entry.if_contains("overrides");
  if (!o || o->is_null()) return "null";
  if (!o->is_array()) return std::nullopt;
  json::array out;
  for (const auto& item : o->get_array()) {
    if (!item.is_object()) return std::nullopt;
    const auto& io = item.get_object();
    // Members other than these three are dropped, and a missing one is written as an empty string.
    out.push_back(json::object{{"catalog_entry_id", Text(io, "catalog_entry_id")},
                               {"tool_name", Text(io, "tool_name")},
                               {"mode", Text(io, "mode")}});
  }
  return base::json::Marshal(out);
}

// Only a JSON true counts; 1 or "true" reads as false.
bool Truthy(const json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v && v->is_bool() && v->get_bool();
}

}  // namespace

// Works entry by entry without a transaction of its own. A ruleset that the snapshot leaves out
// keeps its cached row, unlike in the catalogue parser, which clears first.
void ParseRulesetSyncHeader(std::string_view org, const http::Headers& headers, db::DBTX& dbConn) {
  auto snap = ReadSnapshot("[ruleset-sync]", org, headers, kRulesetVersionHeader, kRulesetSnapshotHeader,
                           &db::GetTeamRulesetCacheMaxVersion, dbConn);
  if (!snap) return;
  for (const auto& e : snap->entries) {
    const auto& entry = e.get_object();
    const std::string id = Text(entry, "id");
    // Drafts are skipped without touching a row cached earlier. Any other status, even a missing
    // one, is stored below as "published".
    if (Text(entry, "status") == "draft") {
      base::log::Record(Level::Debug, "[ruleset-sync] skipping draft ruleset",
                        {{"org", json::value(org)}, {"ruleset_id", json::value(id)}});
      continue;
    }
    auto overrides = OverridesJSON(entry);
    if (!overrides) {
      base::log::Record(Level::Warn, "[ruleset-sync] failed to marshal overrides",
                        {{"org", json::value(org)},
                         {"ruleset_id", json::value(id)},
                         {"err", json::value("overrides is not a list of objects")}});
      continue;
    }
    db::UpsertTeamRulesetCacheParams p;
    p.id = base::NewUUIDv4();
    p.org_subdomain = std::string(org);
    p.ruleset_id = id;
    p.ruleset_name = Text(entry, "name");
    // Every row takes the snapshot's version, not one of its own, because the highest cached
    // version is what the next comparison uses.
    p.version = snap->version;
    p.overrides_json = std::move(*overrides);
    p.version_policy = Text(entry, "version_policy");
    p.status = "published";
    p.locked = Truthy(entry, "locked") ? 1 : 0;
    p.published_version = Text(entry, "published_version");
    // A failed write is logged and the loop goes on, so one refused ruleset does not hold back the
    // others.
    if (auto st = db::UpsertTeamRulesetCache(base::Context::Background(), dbConn, p); !st) {
      base::log::Record(
          Level::Warn, "[ruleset-sync] failed to upsert cache entry",
          {{"org", json::value(org)}, {"ruleset_id", json::value(id)}, {"err", json::value(st.error().Message())}});
    }
  }
}

void ParseCatalogSyncHeader(std::string_view org, const http::Headers& headers, db::DBTX& dbConn) {
  auto snap = ReadSnapshot("[catalog-sync]", org, headers, kCatalogVersionHeader, kCatalogSnapshotHeader,
                           &db::GetTeamCatalogCacheMaxVersion, dbConn);
  if (!snap) return;
  const auto ctx = base::Context::Background();
  // The snapshot is the whole catalogue: clear and refill in one transaction, so that the
  // whitelist never sees an empty catalogue in between and a server left out stops counting.
  std::unique_ptr<db::Tx> tx;
  // Only a pool can start a transaction here. With another kind of connection the writes go
  // straight to dbConn, and being atomic is then up to the caller.
  if (auto* pool = dynamic_cast<db::Pool*>(&dbConn)) {
    auto begun = pool->BeginTx(ctx);
    // Returning before the delete keeps the old catalogue when no transaction can be had.
    if (!begun) {
      base::log::Record(
          Level::Warn, "[catalog-sync] failed to upsert cache entry",
          {{"org", json::value(org)}, {"server_id", json::value("")}, {"err", json::value(begun.error().Message())}});
      return;
    }
    tx = std::move(*begun);
  }
  db::DBTX& w = tx ? static_cast<db::DBTX&>(*tx) : dbConn;
  if (auto st = db::DeleteTeamCatalogCacheForOrg(ctx, w, org); !st) {
    base::log::Record(
        Level::Warn, "[catalog-sync] failed to upsert cache entry",
        {{"org", json::value(org)}, {"server_id", json::value("")}, {"err", json::value(st.error().Message())}});
    return;  // the transaction rolls back
  }
  // An empty array is a valid snapshot: the loop does nothing, and the delete above leaves the
  // organisation without catalogue rows.
  for (const auto& e : snap->entries) {
    const auto& entry = e.get_object();
    db::UpsertTeamCatalogCacheParams p;
    p.id = base::NewUUIDv4();
    p.org_subdomain = std::string(org);
    p.server_id = Text(entry, "server_id");
    p.name = Text(entry, "name");
    p.transport = Text(entry, "transport");
    p.oauth_type = Text(entry, "oauth_type");
    // The store admits only known kinds; an entry without one needs no OAuth.
    if (p.oauth_type.empty()) p.oauth_type = "none";
    p.version = snap->version;
    if (auto st = db::UpsertTeamCatalogCache(ctx, w, p); !st) {
      base::log::Record(Level::Warn, "[catalog-sync] failed to upsert cache entry",
                        {{"org", json::value(org)},
                         {"server_id", json::value(p.server_id)},
                         {"err", json::value(st.error().Message())}});
    }
  }
  // Without a transaction of our own there is nothing to commit.
  if (tx) {
    if (auto st = tx->Commit(); !st) {
      base::log::Record(
          Level::Warn, "[catalog-sync] failed to upsert cache entry",
          {{"org", json::value(org)}, {"server_id", json::value("")}, {"err", json::value(st.error().Message())}});
    }
  }
}

base::Result<mcp::HttpReply> RulesetSyncTransport::RoundTrip(const base::Context& ctx, const http::ClientRequest& req) {
  // Both versions are read before sending, since the headers must go out with this request.
  auto rv = db::GetTeamRulesetCacheMaxVersion(ctx, *dbConn_, orgSubdomain_);
  auto cv = db::GetTeamCatalogCacheMaxVersion(ctx, *dbConn_, orgSubdomain_);
  http::ClientRequest copy = req;
  // A version that cannot be read is sent as -1, so a cache failure does not stop the request
  // itself.
  copy.headers.Set(std::string(kRulesetVersionHeader), std::to_string(rv ? *rv : -1));
  copy.headers.Set(std::string(kCatalogVersionHeader), std::to_string(cv ? *cv : -1));
  auto reply = base_->RoundTrip(ctx, copy);
  if (!reply) return reply;
  // The parsers may outlive the reply, so they share one read-only copy of its headers. They also
  // capture the organisation and connection themselves, not this transport, which may be gone by
  // then.
  auto headers = std::make_shared<const http::Headers>(reply->headers);
  Parsers().Go([org = orgSubdomain_, headers, db = dbConn_] { ParseRulesetSyncHeader(org, *headers, *db); });
  Parsers().Go([org = orgSubdomain_, headers, db = dbConn_] { ParseCatalogSyncHeader(org, *headers, *db); });
  return reply;
}

void WaitSyncParsers(std::chrono::milliseconds limit) {
  // Not Wait: the group serves every gateway of the process and keeps taking parsers.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Polls every 10 ms and may return with parsers still running. With a limit of 25 ms the last
  // sleep starts at about 20 ms, so the wait can end a little after the limit.
  while (Parsers().Running() > 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

}  // namespace corvd::team
