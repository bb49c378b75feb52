// Usage accounting over a real store: hour keys in two zones, additive flushes, and the roll-up
// into daily and monthly rows (and that a failed fold keeps its counts).
#include "optimizer/usage_recorder.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>

#include "base/timefmt.hpp"
#include "base/uuid.hpp"
#include "db/rows_usage.hpp"
#include "support/store.hpp"

using namespace corvd;
using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::system_clock;

class ZoneScope {
 public:
  explicit ZoneScope(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ZoneScope() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
};

Clock::time_point At(std::string_view rfc3339) {
  return *base::ParseRFC3339(rfc3339);
}

TEST(UsageKeys, HourKeysAreLocalWithTheirOffset) {
  struct Case {
    const char* tz;
    std::string at, hour, dayBefore7;
  };
  const std::vector<Case> cases = {
      {"UTC", "2026-03-10T14:59:59Z", "2026-03-10T14:00:00Z", "2026-03-03"},
      {"Asia/Kolkata", "2026-03-10T14:59:59Z", "2026-03-10T19:30:00+05:30", "2026-03-03"},
      {"Asia/Kolkata", "2026-03-10T20:00:00Z", "2026-03-11T01:30:00+05:30", "2026-03-04"},
  };
  for (const auto& c : cases) {
    ZoneScope zone(c.tz);
    EXPECT_EQ(optimizer::HourKey(At(c.at)), c.hour) << c.tz << " " << c.at;
    EXPECT_EQ(optimizer::LocalDateDaysBefore(At(c.at), 7), c.dayBefore7) << c.tz;
  }
}

TEST(UsageCounts, EachCounterIsTheMemberOfItsName) {
  db::AggregateRow row;
  row.tokens_routed = 1;
  row.tokens_saved = 2;
  row.tool_calls = 3;
  row.save_schema_cache = 4;
  row.save_session_dedup = 5;
  row.save_lazy_load = 6;
  row.save_null_strip = 7;
  row.save_toon = 8;
  row.save_result_cache = 9;
  row.save_budget_trunc = 10;
  row.save_desc_limit = 11;
  const optimizer::UsageCounts counts = optimizer::CountsOf(row);
  EXPECT_EQ(counts, (optimizer::UsageCounts{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
  db::UpsertTokenUsageBucketParams params;
  optimizer::SetCounts(params, counts);
  EXPECT_EQ(params.tool_calls, 3);
  EXPECT_EQ(params.save_toon, 8);
  EXPECT_EQ(params.save_desc_limit, 11);
  EXPECT_EQ(optimizer::CountsOf(params), counts);
}

class Usage : public corvd::testing::StoreTest {
 protected:
  Clock::time_point now_ = Clock::now();
  optimizer::UsageRecorder rec_{[this] { return now_; }, [this](std::string_view l) { lines_.emplace_back(l); }};
  std::vector<std::string> lines_;

  void AddRow(const std::string& server, const std::string& bucket, const std::string& type, int64_t routed) {
    db::UpsertTokenUsageBucketParams p;
    p.id = base::NewUUIDv4();
    p.server_id = server;
    p.bucket = bucket;
    p.bucket_type = type;
    p.tokens_routed = routed;
    p.save_toon = routed;
    ASSERT_TRUE(W<db::UsageQueries>().UpsertTokenUsageBucket(ctx_, p));
  }
};

TEST_F(Usage, RecordIgnoresNonPositiveAmountsAndFlushesAdd) {
  rec_.Record("srv", "tool_calls", 0);
  rec_.Record("srv", "tool_calls", -3);
  ASSERT_TRUE(rec_.FlushAll(ctx_, db_.get()));
  EXPECT_EQ(Int("SELECT COUNT(*) FROM token_usage_buckets"), 0);

  rec_.Record("srv", "tool_calls", 1);
  rec_.Record("srv", "tool_calls", 2);
  rec_.Record("srv", "no_such_counter", 5);
  EXPECT_EQ(rec_.GetTotals()["tool_calls"], 3);
  EXPECT_EQ(rec_.GetTotals().size(), 11u);
  ASSERT_TRUE(rec_.FlushAll(ctx_, db_.get()));
  EXPECT_EQ(rec_.GetTotals()["tool_calls"], 0);
  rec_.Record("srv", "tool_calls", 4);
  ASSERT_TRUE(rec_.FlushAll(ctx_, db_.get()));
  EXPECT_EQ(Int("SELECT COUNT(*) FROM token_usage_buckets"), 1);
  EXPECT_EQ(Int("SELECT tool_calls FROM token_usage_buckets WHERE bucket_type = 'hourly'"), 7);
  EXPECT_EQ(Text("SELECT bucket FROM token_usage_buckets"), optimizer::HourKey(now_));
}

TEST_F(Usage, CountsTheStoreRefusesStayAndAreWrittenByALaterFlush) {
  rec_.Record("srv", "tool_calls", 2);
  {
    // Another process holds the store's write lock: nothing is taken, nothing waits for it.
    sqlite3* outside = nullptr;
    ASSERT_EQ(sqlite3_open((dir_ / "corvd.db").c_str(), &outside), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(outside, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    ASSERT_TRUE(rec_.FlushAll(ctx_, db_.get()));
    EXPECT_EQ(rec_.GetTotals()["tool_calls"], 2);
    (void)sqlite3_exec(outside, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(outside);
  }
  // A write refused after the counts were taken: they go back, added to the ones since.
  Exec(
      "CREATE TRIGGER refuse_usage BEFORE INSERT ON token_usage_buckets "
      "BEGIN SELECT RAISE(ABORT, 'disk I/O error'); END");
  ASSERT_TRUE(rec_.FlushAll(ctx_, db_.get()));
  rec_.Record("srv", "tool_calls", 3);
  EXPECT_EQ(rec_.GetTotals()["tool_calls"], 5);
  Exec("DROP TRIGGER refuse_usage");
  ASSERT_TRUE(rec_.FlushAll(ctx_, db_.get()));
  EXPECT_EQ(Int("SELECT tool_calls FROM token_usage_buckets WHERE bucket_type = 'hourly'"), 5);
  EXPECT_EQ(rec_.GetTotals()["tool_calls"], 0);
}

TEST_F(Usage, WithoutAStoreTheCountsStayInMemory) {
  rec_.Record("srv", "tokens_saved", 9);
  ASSERT_TRUE(rec_.FlushAll(ctx_, nullptr));
  EXPECT_EQ(rec_.GetTotals()["tokens_saved"], 9);
  EXPECT_TRUE(rec_.Rollup(ctx_, nullptr));
}

TEST_F(Usage, RollupFoldsOldHoursIntoDaysAndOldDaysIntoMonths) {
  ZoneScope zone("Asia/Kolkata");
  now_ = At("2026-03-20T06:30:00Z");
  AddRow("a", "2026-03-10T01:00:00+05:30", "hourly", 1);
  AddRow("a", "2026-03-10T02:00:00+05:30", "hourly", 2);
  AddRow("b", "2026-03-10T02:00:00+05:30", "hourly", 4);
  AddRow("a", "2026-03-19T02:00:00+05:30", "hourly", 8);  // recent: stays
  AddRow("a", "2026-03-10", "daily", 16);                 // an earlier fold of the same day
  AddRow("a", "2025-11-01", "daily", 32);
  AddRow("a", "2025-11-02", "daily", 64);
  AddRow("a", "2026-01-15", "daily", 128);  // within 90 days: stays
  ASSERT_TRUE(rec_.Rollup(ctx_, db_.get()));
  EXPECT_EQ(Int("SELECT COUNT(*) FROM token_usage_buckets WHERE bucket_type = 'hourly'"), 1);
  EXPECT_EQ(Int("SELECT tokens_routed FROM token_usage_buckets WHERE server_id = 'a' AND bucket = '2026-03-10'"), 19);
  EXPECT_EQ(Int("SELECT save_toon FROM token_usage_buckets WHERE server_id = 'b' AND bucket = '2026-03-10'"), 4);
  EXPECT_EQ(Int("SELECT tokens_routed FROM token_usage_buckets WHERE bucket_type = 'monthly' AND bucket = '2025-11'"),
            96);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM token_usage_buckets WHERE bucket_type = 'daily'"), 3);
}

TEST_F(Usage, AFailedFoldKeepsItsSourceRows) {
  now_ = At("2026-03-20T06:30:00Z");
  AddRow("a", "2026-03-10T01:00:00Z", "hourly", 1);
  AddRow("b", "2026-03-10T01:00:00Z", "hourly", 2);
  // The daily row of server "a" cannot be written.
  Exec(
      "CREATE TRIGGER no_daily_a BEFORE INSERT ON token_usage_buckets "
      "WHEN NEW.server_id = 'a' AND NEW.bucket_type = 'daily' BEGIN SELECT RAISE(ABORT, 'refused'); END");
  ASSERT_TRUE(rec_.Rollup(ctx_, db_.get()));
  EXPECT_EQ(Int("SELECT tokens_routed FROM token_usage_buckets WHERE server_id = 'a' AND bucket_type = 'hourly'"), 1);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM token_usage_buckets WHERE server_id = 'b' AND bucket_type = 'hourly'"), 0);
  EXPECT_EQ(Int("SELECT tokens_routed FROM token_usage_buckets WHERE server_id = 'b' AND bucket_type = 'daily'"), 2);
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_TRUE(lines_[0].starts_with("usage_recorder: rollup daily upsert: ")) << lines_[0];
}

}  // namespace
