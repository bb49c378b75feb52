-- name: UpsertTokenUsageBucket :exec
INSERT INTO token_usage_buckets (id, server_id, bucket, bucket_type, tokens_routed, tokens_saved, tool_calls,
                                 save_schema_cache, save_session_dedup, save_lazy_load, save_null_strip, save_toon,
                                 save_result_cache, save_budget_trunc, save_desc_limit)
VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)
ON CONFLICT (server_id, bucket, bucket_type) DO UPDATE SET
    tokens_routed = tokens_routed + excluded.tokens_routed,
    tokens_saved = tokens_saved + excluded.tokens_saved,
    tool_calls = tool_calls + excluded.tool_calls,
    save_schema_cache = save_schema_cache + excluded.save_schema_cache,
    save_session_dedup = save_session_dedup + excluded.save_session_dedup,
    save_lazy_load = save_lazy_load + excluded.save_lazy_load,
    save_null_strip = save_null_strip + excluded.save_null_strip,
    save_toon = save_toon + excluded.save_toon,
    save_result_cache = save_result_cache + excluded.save_result_cache,
    save_budget_trunc = save_budget_trunc + excluded.save_budget_trunc,
    save_desc_limit = save_desc_limit + excluded.save_desc_limit;

-- name: GetTokenUsageBuckets :many
SELECT id, server_id, bucket, bucket_type, tokens_routed, tokens_saved, tool_calls, save_schema_cache,
       save_session_dedup, save_lazy_load, save_null_strip, save_toon, save_result_cache, save_budget_trunc,
       save_desc_limit, created_at
FROM token_usage_buckets
WHERE bucket_type = ? AND bucket >= ? AND bucket <= ?
ORDER BY bucket ASC;

-- name: GetTokenUsageBucketsByServer :many
SELECT id, server_id, bucket, bucket_type, tokens_routed, tokens_saved, tool_calls, save_schema_cache,
       save_session_dedup, save_lazy_load, save_null_strip, save_toon, save_result_cache, save_budget_trunc,
       save_desc_limit, created_at
FROM token_usage_buckets
WHERE bucket_type = ? AND bucket >= ? AND bucket <= ? AND server_id = ?
ORDER BY bucket ASC;

-- name: AggregateHourlyToDaily :many
SELECT server_id, substr(bucket, 1, 10) AS target_bucket,
       SUM(tokens_routed) AS tokens_routed, SUM(tokens_saved) AS tokens_saved, SUM(tool_calls) AS tool_calls,
       SUM(save_schema_cache) AS save_schema_cache, SUM(save_session_dedup) AS save_session_dedup,
       SUM(save_lazy_load) AS save_lazy_load, SUM(save_null_strip) AS save_null_strip, SUM(save_toon) AS save_toon,
       SUM(save_result_cache) AS save_result_cache, SUM(save_budget_trunc) AS save_budget_trunc,
       SUM(save_desc_limit) AS save_desc_limit
FROM token_usage_buckets
WHERE bucket_type = 'hourly' AND bucket < ?
GROUP BY server_id, substr(bucket, 1, 10);

-- name: AggregateDailyToMonthly :many
SELECT server_id, substr(bucket, 1, 7) AS target_bucket,
       SUM(tokens_routed) AS tokens_routed, SUM(tokens_saved) AS tokens_saved, SUM(tool_calls) AS tool_calls,
       SUM(save_schema_cache) AS save_schema_cache, SUM(save_session_dedup) AS save_session_dedup,
       SUM(save_lazy_load) AS save_lazy_load, SUM(save_null_strip) AS save_null_strip, SUM(save_toon) AS save_toon,
       SUM(save_result_cache) AS save_result_cache, SUM(save_budget_trunc) AS save_budget_trunc,
       SUM(save_desc_limit) AS save_desc_limit
FROM token_usage_buckets
WHERE bucket_type = 'daily' AND bucket < ?
GROUP BY server_id, substr(bucket, 1, 7);

-- name: DeleteOldHourlyBuckets :exec
DELETE FROM token_usage_buckets WHERE bucket_type = 'hourly' AND bucket < ?;

-- name: DeleteOldDailyBuckets :exec
DELETE FROM token_usage_buckets WHERE bucket_type = 'daily' AND bucket < ?;

-- name: DeleteHourlyBucketsOfDay :exec
DELETE FROM token_usage_buckets
WHERE bucket_type = 'hourly' AND server_id = ? AND substr(bucket, 1, 10) = ? AND bucket < ?;

-- name: DeleteDailyBucketsOfMonth :exec
DELETE FROM token_usage_buckets
WHERE bucket_type = 'daily' AND server_id = ? AND substr(bucket, 1, 7) = ? AND bucket < ?;
