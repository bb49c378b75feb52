#pragma once
// Statements of the token usage buckets (queries/token_usage.sql). Buckets are compared as
// text: hourly keys of one zone offset, and the date forms of the daily and monthly keys,
// sort in time order.
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "db/dbtx.hpp"
#include "db/rows_usage.hpp"
#include "db/typed.hpp"

namespace corvd::db {

class UsageQueries {
 public:
  explicit UsageQueries(DBTX& db) : db_(&db) {}

  // Inserts the bucket or adds every counter to the stored one; the stored id and created_at stay.
  base::Status UpsertTokenUsageBucket(const base::Context& ctx, const UpsertTokenUsageBucketParams& p);
  // Buckets of the type between from and to, both included, oldest first. Empty is absent.
  base::Result<OptionalList<TokenUsageBucketRow>> GetTokenUsageBuckets(const base::Context& ctx,
                                                                       std::string_view bucketType,
                                                                       std::string_view from, std::string_view to);
  base::Result<OptionalList<TokenUsageBucketRow>> GetTokenUsageBucketsByServer(const base::Context& ctx,
                                                                               std::string_view bucketType,
                                                                               std::string_view from,
                                                                               std::string_view to,
                                                                               std::string_view serverId);
  // Sums of the hourly rows before cutoff, per server and day (the first ten characters).
  base::Result<OptionalList<AggregateRow>> AggregateHourlyToDaily(const base::Context& ctx, std::string_view cutoff);
  // Sums of the daily rows before cutoff, per server and month (the first seven characters).
  base::Result<OptionalList<AggregateRow>> AggregateDailyToMonthly(const base::Context& ctx, std::string_view cutoff);
  base::Status DeleteOldHourlyBuckets(const base::Context& ctx, std::string_view cutoff);
  base::Status DeleteOldDailyBuckets(const base::Context& ctx, std::string_view cutoff);
  // The hourly (daily) rows of one server and day (month) before cutoff: the source rows of one
  // roll-up group.
  base::Status DeleteHourlyBucketsOfDay(const base::Context& ctx, std::string_view serverId, std::string_view day,
                                        std::string_view cutoff);
  base::Status DeleteDailyBucketsOfMonth(const base::Context& ctx, std::string_view serverId, std::string_view month,
                                         std::string_view cutoff);

 private:
  DBTX* db_;
};

}  // namespace corvd::db
