-- name: UpsertToolSchemaCache :exec
INSERT INTO tool_schema_cache (id, server_id, schema_hash, full_json, tool_count, cached_at, expires_at)
VALUES (?, ?, ?, ?, ?, datetime('now'), ?)
ON CONFLICT (server_id) DO UPDATE SET
    id = excluded.id,
    schema_hash = excluded.schema_hash,
    full_json = excluded.full_json,
    tool_count = excluded.tool_count,
    cached_at = datetime('now'),
    expires_at = excluded.expires_at;

-- name: GetToolSchemaCache :one
SELECT id, server_id, schema_hash, full_json, tool_count, cached_at, expires_at
FROM tool_schema_cache
WHERE server_id = ? AND datetime(expires_at) > datetime('now');

-- name: DeleteToolSchemaCache :exec
DELETE FROM tool_schema_cache WHERE server_id = ?;

-- name: InsertResponseOverflow :exec
INSERT INTO response_overflow (id, server_id, tool_name, full_json, page_size_bytes, created_at)
VALUES (?, ?, ?, ?, ?, datetime('now'));

-- name: GetResponseOverflow :one
SELECT id, server_id, tool_name, full_json, page_size_bytes, created_at
FROM response_overflow
WHERE id = ?;

-- name: GetToolResultCache :one
SELECT id, server_id, cache_key, result_json, expires_at
FROM tool_result_cache
WHERE cache_key = ? AND datetime(expires_at) > datetime('now');

-- name: UpsertToolResultCache :exec
INSERT INTO tool_result_cache (id, server_id, cache_key, result_json, expires_at)
VALUES (?, ?, ?, ?, ?)
ON CONFLICT (cache_key) DO UPDATE SET
    result_json = excluded.result_json,
    expires_at = excluded.expires_at,
    created_at = datetime('now');

-- name: DeleteExpiredToolResultCache :exec
DELETE FROM tool_result_cache WHERE datetime(expires_at) <= datetime('now');

-- name: DeleteResponseOverflowBefore :exec
DELETE FROM response_overflow WHERE datetime(created_at) < datetime(?);
