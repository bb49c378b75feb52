#pragma once
// Row and parameter types of the token usage buckets: the optimizer's accounting per server
// and hourly, daily or monthly bucket.
#include <boost/describe.hpp>
#include <cstdint>
#include <string>

namespace corvd::db {

struct TokenUsageBucketRow {
  std::string id;
  std::string server_id;
  std::string bucket;       // hourly: RFC 3339 local hour; daily: YYYY-MM-DD; monthly: YYYY-MM
  std::string bucket_type;  // "hourly", "daily" or "monthly"
  int64_t tokens_routed = 0;
  int64_t tokens_saved = 0;
  int64_t tool_calls = 0;
  int64_t save_schema_cache = 0;
  int64_t save_session_dedup = 0;
  int64_t save_lazy_load = 0;
  int64_t save_null_strip = 0;
  int64_t save_toon = 0;
  int64_t save_result_cache = 0;
  int64_t save_budget_trunc = 0;
  int64_t save_desc_limit = 0;
  std::string created_at;
};
BOOST_DESCRIBE_STRUCT(TokenUsageBucketRow, (),
                      (id, server_id, bucket, bucket_type, tokens_routed, tokens_saved, tool_calls, save_schema_cache,
                       save_session_dedup, save_lazy_load, save_null_strip, save_toon, save_result_cache,
                       save_budget_trunc, save_desc_limit, created_at))

// The sums of one (server, target bucket) group of a roll-up.
struct AggregateRow {
  std::string server_id;
  std::string target_bucket;
  int64_t tokens_routed = 0;
  int64_t tokens_saved = 0;
  int64_t tool_calls = 0;
  int64_t save_schema_cache = 0;
  int64_t save_session_dedup = 0;
  int64_t save_lazy_load = 0;
  int64_t save_null_strip = 0;
  int64_t save_toon = 0;
  int64_t save_result_cache = 0;
  int64_t save_budget_trunc = 0;
  int64_t save_desc_limit = 0;
};
BOOST_DESCRIBE_STRUCT(AggregateRow, (),
                      (server_id, target_bucket, tokens_routed, tokens_saved, tool_calls, save_schema_cache,
                       save_session_dedup, save_lazy_load, save_null_strip, save_toon, save_result_cache,
                       save_budget_trunc, save_desc_limit))

// The counters are added to a stored bucket of the same (server, bucket, type).
struct UpsertTokenUsageBucketParams {
  std::string id;
  std::string server_id;
  std::string bucket;
  std::string bucket_type;
  int64_t tokens_routed = 0;
  int64_t tokens_saved = 0;
  int64_t tool_calls = 0;
  int64_t save_schema_cache = 0;
  int64_t save_session_dedup = 0;
  int64_t save_lazy_load = 0;
  int64_t save_null_strip = 0;
  int64_t save_toon = 0;
  int64_t save_result_cache = 0;
  int64_t save_budget_trunc = 0;
  int64_t save_desc_limit = 0;
};
BOOST_DESCRIBE_STRUCT(UpsertTokenUsageBucketParams, (),
                      (id, server_id, bucket, bucket_type, tokens_routed, tokens_saved, tool_calls, save_schema_cache,
                       save_session_dedup, save_lazy_load, save_null_strip, save_toon, save_result_cache,
                       save_budget_trunc, save_desc_limit))

}  // namespace corvd::db
