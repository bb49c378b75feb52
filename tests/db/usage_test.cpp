// Token usage buckets: additive stores, range reads and the roll-up statements.
#include <gtest/gtest.h>

#include "base/json.hpp"
#include "db/test_store.hpp"

namespace corvd::db {
namespace {

// Fixture whose helpers keep the expected values easy to work out: rows are built from a single
// call count, stored through the write side, and read back as short key lists or summed counters.
class UsageTest : public corvd::testing::StoreTest {
 protected:
  // Each counter set here is a fixed multiple of calls, so sums can be checked by hand: calls = 3
  // gives 300 tokens routed, 30 saved, save_toon 3 and save_desc_limit 6. save_schema_cache is
  // left at its default.
  static UpsertTokenUsageBucketParams Bucket(std::string id, std::string server, std::string bucket, std::string type,
                                             int64_t calls) {
    UpsertTokenUsageBucketParams p;
    p.id = std::move(id);
    p.server_id = std::move(server);
    p.bucket = std::move(bucket);
    p.bucket_type = std::move(type);
    p.tool_calls = calls;
    p.tokens_routed = calls * 100;
    p.tokens_saved = calls * 10;
    p.save_toon = calls;
    p.save_desc_limit = 2 * calls;
    return p;
  }
  // Must return void because ASSERT_TRUE uses a bare return. A failed assertion leaves only this
  // helper, so the calling test runs on with the row absent.
  void Store(const UpsertTokenUsageBucketParams& p) {
    auto st = W<db::UsageQueries>().UpsertTokenUsageBucket(ctx_, p);
    ASSERT_TRUE(st) << st.error().Message();
  }
  // Flattens rows in the order they were returned, for example "s1@2025-03-02,s2@2025-03-02", so
  // comparing the text checks order as well as content. An unset list gives an empty string.
  std::string Keys(const OptionalList<TokenUsageBucketRow>& rows) {
    std::string out;
    if (rows)
      for (const auto& r : *rows) out += (out.empty() ? "" : ",") + r.server_id + "@" + r.bucket;
    return out;
  }
};

TEST_F(UsageTest, StoresIntoOneBucketAdd) {
  Store(Bucket("first", "s1", "2025-03-01T14:00:00+01:00", "hourly", 2));
  Store(Bucket("second", "s1", "2025-03-01T14:00:00+01:00", "hourly", 3));
  // Plain dates work as bounds for hourly rows: as text, a timestamp on 2025-03-01 sorts after
  // that bare date and before 2025-03-02.
  auto rows = R<db::UsageQueries>().GetTokenUsageBuckets(ctx_, "hourly", "2025-03-01", "2025-03-02");
  ASSERT_TRUE(rows && *rows);
  ASSERT_EQ((*rows)->size(), 1u);
  const auto& r = (*rows)->front();
  // The second store brings its own id, but it only adds its counters to the existing row, which
  // keeps the id it was created with.
  EXPECT_EQ(r.id, "first");
  EXPECT_EQ(r.tool_calls, 5);
  EXPECT_EQ(r.tokens_routed, 500);
  EXPECT_EQ(r.tokens_saved, 50);
  EXPECT_EQ(r.save_toon, 5);
  // 2 * 2 from the first store plus 2 * 3 from the second.
  EXPECT_EQ(r.save_desc_limit, 10);
  EXPECT_EQ(r.save_schema_cache, 0);
  auto json = base::json::MarshalValue(r);
  // Only the start of the JSON is compared, which pins the field names, their order and the summed
  // values up to tool_calls.
  EXPECT_TRUE(json.starts_with(R"({"id":"first","server_id":"s1","bucket":"2025-03-01T14:00:00+01:00",)"
                               R"("bucket_type":"hourly","tokens_routed":500,"tokens_saved":50,"tool_calls":5,)"))
      << json;

  // The same bucket text under another type or another server is a row of its own.
  Store(Bucket("d", "s1", "2025-03-01T14:00:00+01:00", "daily", 1));
  Store(Bucket("o", "s2", "2025-03-01T14:00:00+01:00", "hourly", 1));
  EXPECT_EQ(Int("SELECT COUNT(*) FROM token_usage_buckets"), 3);

  // Any other type is refused.
  auto weekly = W<db::UsageQueries>().UpsertTokenUsageBucket(ctx_, Bucket("w", "s1", "2025-W09", "weekly", 1));
  ASSERT_FALSE(weekly);
  EXPECT_NE(weekly.error().Message().find("CHECK constraint failed"), std::string::npos);
}

TEST_F(UsageTest, RangeReadsIncludeBothBounds) {
  // b and c share a date under different servers, which gives the range read a tie; a and e lie
  // just outside the first range.
  for (auto [id, server, bucket] :
       {std::tuple{"a", "s1", "2025-03-01"}, std::tuple{"b", "s1", "2025-03-02"}, std::tuple{"c", "s2", "2025-03-02"},
        std::tuple{"d", "s1", "2025-03-03"}, std::tuple{"e", "s1", "2025-03-04"}}) {
    Store(Bucket(id, server, bucket, "daily", 1));
  }
  auto all = R<db::UsageQueries>().GetTokenUsageBuckets(ctx_, "daily", "2025-03-02", "2025-03-03");
  ASSERT_TRUE(all);
  std::string keys = Keys(*all);
  // Rows must come in bucket order, but the order of the two servers within 2025-03-02 is left
  // open, so both are accepted.
  EXPECT_TRUE(keys == "s1@2025-03-02,s2@2025-03-02,s1@2025-03-03" ||
              keys == "s2@2025-03-02,s1@2025-03-02,s1@2025-03-03")
      << keys;
  auto one = R<db::UsageQueries>().GetTokenUsageBucketsByServer(ctx_, "daily", "2025-03-01", "2025-03-03", "s1");
  ASSERT_TRUE(one);
  // Both bounds are included, c drops out as another server's row and e as later than the upper
  // bound.
  EXPECT_EQ(Keys(*one), "s1@2025-03-01,s1@2025-03-02,s1@2025-03-03");
  auto inverted = R<db::UsageQueries>().GetTokenUsageBuckets(ctx_, "daily", "2025-03-04", "2025-03-01");
  ASSERT_TRUE(inverted);
  // A read that matches nothing gives an unset list rather than an empty one, which is why it
  // marshals as null and not as [].
  EXPECT_FALSE(inverted->has_value());
  EXPECT_EQ(base::json::MarshalValue(*inverted), "null");
  // The dates cover all five stored rows, so only the bucket type can exclude them.
  auto otherType = R<db::UsageQueries>().GetTokenUsageBuckets(ctx_, "hourly", "2025-03-01", "2025-03-04");
  ASSERT_TRUE(otherType);
  EXPECT_FALSE(otherType->has_value());
}

// The recorder's roll-up, step by step, over the statements.
TEST_F(UsageTest, HourlyRowsFoldIntoDailyAndDailyIntoMonthly) {
  // Has the same +01:00 offset as the hourly buckets, so text order and time order agree: 10:00 on
  // the same day sorts after 09:30.
  const std::string cutoff = "2025-03-10T09:30:00+01:00";  // "now minus seven days"
  Store(Bucket("h1", "s1", "2025-03-02T10:00:00+01:00", "hourly", 2));
  Store(Bucket("h2", "s1", "2025-03-02T11:00:00+01:00", "hourly", 3));
  Store(Bucket("h3", "s2", "2025-03-02T11:00:00+01:00", "hourly", 7));
  Store(Bucket("h4", "s1", "2025-03-10T10:00:00+01:00", "hourly", 1));  // after the cutoff: stays hourly
  Store(Bucket("d0", "s1", "2025-03-02", "daily", 4));                  // an earlier run's daily row

  // Only returns the sums; storing them as daily rows and deleting the hourly ones are separate
  // steps. The order matters, since deleting first would lose the counts before they were summed.
  auto agg = W<db::UsageQueries>().AggregateHourlyToDaily(ctx_, cutoff);
  ASSERT_TRUE(agg && *agg) << (agg ? "" : agg.error().Message());
  // One row per server and day: s1 with 2 + 3 = 5 calls and s2 with 7.
  ASSERT_EQ((*agg)->size(), 2u);
  for (const auto& a : **agg) {
    // Starts from zero calls so that the counters come from the aggregate. The new id is kept only
    // where no daily row exists yet: s2 gets new-s2, while s1 adds to d0.
    auto p = Bucket("new-" + a.server_id, a.server_id, a.target_bucket, "daily", 0);
    p.tokens_routed = a.tokens_routed;
    p.tokens_saved = a.tokens_saved;
    p.tool_calls = a.tool_calls;
    p.save_toon = a.save_toon;
    p.save_desc_limit = a.save_desc_limit;
    Store(p);
  }
  // Takes the same cutoff as the aggregate. A later one would delete hourly rows that were never
  // summed, an earlier one would leave summed rows to be counted again.
  ASSERT_TRUE(W<db::UsageQueries>().DeleteOldHourlyBuckets(ctx_, cutoff));

  auto daily = R<db::UsageQueries>().GetTokenUsageBucketsByServer(ctx_, "daily", "2025-03-01", "2025-03-31", "s1");
  ASSERT_TRUE(daily && *daily);
  ASSERT_EQ((*daily)->size(), 1u);
  EXPECT_EQ((*daily)->front().id, "d0");
  EXPECT_EQ((*daily)->front().tool_calls, 9);  // 4 + 2 + 3
  EXPECT_EQ((*daily)->front().tokens_routed, 900);
  EXPECT_EQ((*daily)->front().save_desc_limit, 18);
  auto hourly = R<db::UsageQueries>().GetTokenUsageBuckets(ctx_, "hourly", "2025-01-01", "2025-12-31");
  ASSERT_TRUE(hourly);
  EXPECT_EQ(Keys(*hourly), "s1@2025-03-10T10:00:00+01:00");

  // A second run finds nothing older than the cutoff.
  auto again = W<db::UsageQueries>().AggregateHourlyToDaily(ctx_, cutoff);
  ASSERT_TRUE(again);
  // Nothing to fold is a successful call with an unset list, not an error.
  EXPECT_FALSE(again->has_value());

  // Daily rows before the daily cutoff become monthly ones.
  auto monthly = W<db::UsageQueries>().AggregateDailyToMonthly(ctx_, "2025-03-05");
  ASSERT_TRUE(monthly && *monthly);
  ASSERT_EQ((*monthly)->size(), 2u);
  for (const auto& a : **monthly) {
    EXPECT_EQ(a.target_bucket, "2025-03");
    // s1's 9 calls come from the merged d0 row, s2's 7 from the daily row stored in the loop
    // above.
    EXPECT_EQ(a.tool_calls, a.server_id == "s1" ? 9 : 7);
  }
  ASSERT_TRUE(W<db::UsageQueries>().DeleteOldDailyBuckets(ctx_, "2025-03-05"));
  EXPECT_EQ(Int("SELECT COUNT(*) FROM token_usage_buckets WHERE bucket_type = 'daily'"), 0);
}

TEST_F(UsageTest, ModelCostConfigHasItsDefaults) {
  Exec("INSERT INTO model_cost_config (client_name) VALUES ('claude')");
  // In SQLite, joining with NULL gives NULL, so the leading bar shows that model_id defaults to an
  // empty string.
  EXPECT_EQ(Text("SELECT model_id || '|' || input_cost_per_m || '|' || output_cost_per_m FROM model_cost_config"),
            "|3.0|15.0");
}

}  // namespace
}  // namespace corvd::db
