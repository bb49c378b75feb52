/*
 * Stores token usage counters per server and time bucket and supplies the steps that roll hourly
 * buckets into daily ones and daily into monthly. An aggregate call only reads sums; the caller
 * stores them through the upsert and then deletes the source rows with the same cutoff. These are
 * separate calls, so their order matters: deleting first loses the counts, and storing a group
 * again while its source rows remain adds it twice.
 */
#include "db/queries_usage.hpp"

#include "db/statements.hpp"

namespace corvd::db {

base::Status UsageQueries::UpsertTokenUsageBucket(const base::Context& ctx, const UpsertTokenUsageBucketParams& p) {
  // Counters are increments, not totals: a stored tokens_routed of 100 and a passed value of 20
  // give 120, so repeating a call that succeeded counts the usage twice.
  return typed::Exec(*db_, ctx, Sql("UpsertTokenUsageBucket"), p.id, p.server_id, p.bucket, p.bucket_type,
                     p.tokens_routed, p.tokens_saved, p.tool_calls, p.save_schema_cache, p.save_session_dedup,
                     p.save_lazy_load, p.save_null_strip, p.save_toon, p.save_result_cache, p.save_budget_trunc,
                     p.save_desc_limit);
}

base::Result<OptionalList<TokenUsageBucketRow>> UsageQueries::GetTokenUsageBuckets(const base::Context& ctx,
                                                                                   std::string_view bucketType,
                                                                                   std::string_view from,
                                                                                   std::string_view to) {
  // The bounds are passed on as given, so they must be written in the same form as the keys of
  // that bucket type for the text comparison to follow time.
  return typed::MaybeMany<TokenUsageBucketRow>(*db_, ctx, Sql("GetTokenUsageBuckets"), bucketType, from, to);
}

base::Result<OptionalList<TokenUsageBucketRow>> UsageQueries::GetTokenUsageBucketsByServer(const base::Context& ctx,
                                                                                           std::string_view bucketType,
                                                                                           std::string_view from,
                                                                                           std::string_view to,
                                                                                           std::string_view serverId) {
  return typed::MaybeMany<TokenUsageBucketRow>(*db_, ctx, Sql("GetTokenUsageBucketsByServer"), bucketType, from, to,
                                               serverId);
}

base::Result<OptionalList<AggregateRow>> UsageQueries::AggregateHourlyToDaily(const base::Context& ctx,
                                                                              std::string_view cutoff) {
  // Keys that begin 2024-05-01T13 and 2024-05-01T14 share the group 2024-05-01, so counters of 10
  // and 5 come back as one row with 15.
  return typed::MaybeMany<AggregateRow>(*db_, ctx, Sql("AggregateHourlyToDaily"), cutoff);
}

base::Result<OptionalList<AggregateRow>> UsageQueries::AggregateDailyToMonthly(const base::Context& ctx,
                                                                               std::string_view cutoff) {
  return typed::MaybeMany<AggregateRow>(*db_, ctx, Sql("AggregateDailyToMonthly"), cutoff);
}

base::Status UsageQueries::DeleteOldHourlyBuckets(const base::Context& ctx, std::string_view cutoff) {
  return typed::Exec(*db_, ctx, Sql("DeleteOldHourlyBuckets"), cutoff);
}

base::Status UsageQueries::DeleteOldDailyBuckets(const base::Context& ctx, std::string_view cutoff) {
  return typed::Exec(*db_, ctx, Sql("DeleteOldDailyBuckets"), cutoff);
}

base::Status UsageQueries::DeleteHourlyBucketsOfDay(const base::Context& ctx, std::string_view serverId,
                                                    std::string_view day, std::string_view cutoff) {
  // The cutoff must be the one given to AggregateHourlyToDaily; a later one could also delete rows
  // of that day whose counters never entered the sum.
  return typed::Exec(*db_, ctx, Sql("DeleteHourlyBucketsOfDay"), serverId, day, cutoff);
}

base::Status UsageQueries::DeleteDailyBucketsOfMonth(const base::Context& ctx, std::string_view serverId,
                                                     std::string_view month, std::string_view cutoff) {
  // The month takes the seven-character form that the monthly roll-up groups by, such as 2024-05,
  // and the cutoff again has to match the one used for the sums.
  return typed::Exec(*db_, ctx, Sql("DeleteDailyBucketsOfMonth"), serverId, month, cutoff);
}

}  // namespace corvd::db
