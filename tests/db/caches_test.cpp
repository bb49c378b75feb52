// The optimizer's caches: replacement rules and expiry on instants, whatever the zone offset.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>

#include "base/timefmt.hpp"
#include "db/test_store.hpp"

namespace corvd::db {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

// RFC 3339 text of now + delta, written with the given zone offset in minutes.
std::string At(std::chrono::seconds delta, int offsetMinutes) {
  // Flooring drops the fraction the text can't hold, so the result may name an instant up to a
  // second before now + delta. Adding the offset makes gmtime_r yield that zone's wall clock:
  // 12:00:00 UTC with 60 becomes 13:00:00, printed with +01:00, still the same instant.
  auto t = std::chrono::floor<std::chrono::seconds>(Clock::now() + delta) + std::chrono::minutes(offsetMinutes);
  std::time_t tt = Clock::to_time_t(t);
  std::tm tm{};
  ::gmtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  if (offsetMinutes == 0) return std::string(buf) + "Z";
  // The sign is printed separately, so the division works on the magnitude: -330 gives 330, then 5
  // and 30, hence "-05:30". Dividing -330 itself would leave a minus in both parts.
  int a = std::abs(offsetMinutes);
  return fmt::format("{}{}{:02}:{:02}", buf, offsetMinutes < 0 ? '-' : '+', a / 60, a % 60);
}

class CacheTest : public corvd::testing::StoreTest {};

// The second store for s1 takes over the whole row, id included, whereas the result cache keeps
// the first id for its key.
TEST_F(CacheTest, SchemaCacheKeepsOneRowPerServerWithTheLastStore) {
  ASSERT_TRUE(W<db::CacheQueries>().UpsertToolSchemaCache(ctx_, "id-1", "s1", "hash1", "[1]", 1, At(1h, 0)));
  // cached_at holds whole seconds and both stores may fall into the same one, so the old value is
  // pushed far back to make the rewrite visible.
  Exec("UPDATE tool_schema_cache SET cached_at = '2000-01-01 00:00:00'");
  const std::string expires = At(2h, 60);  // once: a second may pass before the row is read
  ASSERT_TRUE(W<db::CacheQueries>().UpsertToolSchemaCache(ctx_, "id-2", "s1", "hash2", "[1,2]", 2, expires));
  EXPECT_EQ(Int("SELECT COUNT(*) FROM tool_schema_cache"), 1);
  auto row = R<db::CacheQueries>().GetToolSchemaCache(ctx_, "s1");
  ASSERT_TRUE(row) << row.error().Message();
  EXPECT_EQ(row->id, "id-2");
  EXPECT_EQ(row->schema_hash, "hash2");
  EXPECT_EQ(row->full_json, "[1,2]");
  EXPECT_EQ(row->tool_count, 2);
  EXPECT_NE(row->cached_at, "2000-01-01 00:00:00");
  EXPECT_EQ(row->cached_at.size(), 19u);  // SQLite's datetime form
  // The text comes back exactly as passed in, +01:00 included; storing does not turn it into UTC.
  EXPECT_EQ(row->expires_at, expires);

  ASSERT_TRUE(W<db::CacheQueries>().DeleteToolSchemaCache(ctx_, "s1"));
  EXPECT_TRUE(IsNoRows(R<db::CacheQueries>().GetToolSchemaCache(ctx_, "s1").error()));
  EXPECT_TRUE(W<db::CacheQueries>().DeleteToolSchemaCache(ctx_, "s1"));  // none left: still no error
}

TEST_F(CacheTest, ExpiryIsComparedAsInstants) {
  struct Case {
    std::string name;
    std::string expiresAt;
    bool live;
  };
  // Suppose it is 12:00 UTC. An hour ago at +14:00 reads 01:00 of the next day, which sorts as
  // later though it has expired; an hour ahead at -12:00 reads 01:00 of the same day, which sorts
  // as earlier though it is live. The times are fixed here, so the live entries last about a
  // minute for both passes below.
  std::vector<Case> cases = {
      {"a minute ahead, UTC", At(1min, 0), true},
      {"a minute ahead, +01:00", At(1min, 60), true},
      {"a minute ahead, -05:30", At(1min, -330), true},
      {"a minute ahead, +05:30", At(1min, 330), true},
      {"a second ago, UTC", At(-1s, 0), false},
      {"a second ago, +01:00", At(-1s, 60), false},
      {"a second ago, -09:00", At(-1s, -540), false},
      // Text that sorts after now but names an instant in the past, and the reverse.
      {"an hour ago written at +14:00", At(-1h, 840), false},
      {"an hour ahead written at -12:00", At(1h, -720), true},
      {"SQLite form, ahead", Text("SELECT datetime('now', '+1 minutes')"), true},
      {"SQLite form, behind", Text("SELECT datetime('now', '-1 seconds')"), false},
  };
  // The process zone must not sway the comparison. In Asia/Kolkata a mix-up of local time and UTC
  // would shift an expiry by 330 minutes, far more than the one-minute margins.
  for (const auto& tz : {"UTC", "Asia/Kolkata"}) {
    ::setenv("TZ", tz, 1);
    ::tzset();
    // The writer's own local form of the current time plus a minute is live too.
    auto local = base::FormatRFC3339(Clock::now() + 1min, false);
    // The list grows before the inner loop starts, so no iterator is invalidated. The second pass
    // also repeats the form written under UTC.
    cases.push_back({std::string("local form in ") + tz, local, true});
    for (const auto& c : cases) {
      std::string key = "key:" + c.name;
      ASSERT_TRUE(W<db::CacheQueries>().UpsertToolResultCache(ctx_, "id:" + key, "s1", key, "{}", c.expiresAt));
      // The key goes in the server's place, since this cache holds one row per server and the
      // cases must not overwrite each other.
      ASSERT_TRUE(W<db::CacheQueries>().UpsertToolSchemaCache(ctx_, "id:" + c.name, key, "h", "[]", 0, c.expiresAt));
      auto result = R<db::CacheQueries>().GetToolResultCache(ctx_, key);
      auto schema = R<db::CacheQueries>().GetToolSchemaCache(ctx_, key);
      EXPECT_EQ(result.has_value(), c.live) << c.name << " " << c.expiresAt;
      EXPECT_EQ(schema.has_value(), c.live) << c.name << " " << c.expiresAt;
      // An expired row gives the same error as a missing one, although the stores above succeeded.
      if (!c.live) {
        EXPECT_TRUE(IsNoRows(result.error())) << c.name;
        EXPECT_TRUE(IsNoRows(schema.error())) << c.name;
      }
    }
  }
  ::unsetenv("TZ");
  ::tzset();
}

TEST_F(CacheTest, ResultCacheKeepsIdAndServerAndTakesTheRest) {
  ASSERT_TRUE(W<db::CacheQueries>().UpsertToolResultCache(ctx_, "first", "s1", "k", R"({"v":1})", At(1h, 0)));
  Exec("UPDATE tool_result_cache SET created_at = '2000-01-01 00:00:00'");
  ASSERT_TRUE(W<db::CacheQueries>().UpsertToolResultCache(ctx_, "second", "s2", "k", R"({"v":2})", At(2h, 0)));
  EXPECT_EQ(Int("SELECT COUNT(*) FROM tool_result_cache"), 1);
  auto row = R<db::CacheQueries>().GetToolResultCache(ctx_, "k");
  ASSERT_TRUE(row);
  // The conflict is on the key "k": the second store's id and server are dropped, while its JSON
  // and expiry replace the old ones.
  EXPECT_EQ(row->id, "first");
  EXPECT_EQ(row->server_id, "s1");
  EXPECT_EQ(row->result_json, R"({"v":2})");
  EXPECT_EQ(row->expires_at, At(2h, 0));
  EXPECT_NE(Text("SELECT created_at FROM tool_result_cache"), "2000-01-01 00:00:00");
}

TEST_F(CacheTest, ResponseOverflowIsWrittenOnceAndReadAtAnyAge) {
  ASSERT_TRUE(W<db::CacheQueries>().InsertResponseOverflow(ctx_, "resp-1", "s1", "search", R"({"content":[]})", 16000));
  auto dup = W<db::CacheQueries>().InsertResponseOverflow(ctx_, "resp-1", "s2", "other", "{}", 1);
  // A plain insert, not an upsert: the repeated id is an error, and the checks below find the
  // first row's values untouched.
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().Message(), "UNIQUE constraint failed: response_overflow.id");

  Exec("UPDATE response_overflow SET created_at = '2001-01-01 00:00:00'");
  auto row = R<db::CacheQueries>().GetResponseOverflow(ctx_, "resp-1");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->server_id, "s1");
  EXPECT_EQ(row->tool_name, "search");
  EXPECT_EQ(row->full_json, R"({"content":[]})");
  EXPECT_EQ(row->page_size_bytes, 16000);
  EXPECT_EQ(row->created_at, "2001-01-01 00:00:00");
  EXPECT_TRUE(IsNoRows(R<db::CacheQueries>().GetResponseOverflow(ctx_, "resp-2").error()));
}

}  // namespace
}  // namespace corvd::db
