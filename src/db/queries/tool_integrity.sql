-- name: UpsertToolIntegrity :exec
INSERT INTO tool_integrity (id, server_id, tool_name, hash, prev_hash, prev_description, prev_schema,
                            current_description, current_schema, status, approved_at)
VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)
ON CONFLICT (server_id, tool_name) DO UPDATE SET
    prev_hash = CASE WHEN excluded.hash != tool_integrity.hash AND tool_integrity.status IN ('approved', 'rejected')
                     THEN tool_integrity.hash ELSE tool_integrity.prev_hash END,
    prev_description = CASE WHEN excluded.hash != tool_integrity.hash AND tool_integrity.status IN ('approved', 'rejected')
                            THEN tool_integrity.current_description ELSE tool_integrity.prev_description END,
    prev_schema = CASE WHEN excluded.hash != tool_integrity.hash AND tool_integrity.status IN ('approved', 'rejected')
                       THEN tool_integrity.current_schema ELSE tool_integrity.prev_schema END,
    current_description = excluded.current_description,
    current_schema = excluded.current_schema,
    hash = excluded.hash,
    status = CASE WHEN excluded.hash != tool_integrity.hash AND tool_integrity.status IN ('approved', 'rejected')
                  THEN 'changed' ELSE tool_integrity.status END,
    updated_at = strftime('%Y-%m-%dT%H:%M:%SZ', 'now');

-- name: UpdateToolIntegrityStatus :exec
UPDATE tool_integrity SET status = ?, approved_at = ? WHERE server_id = ? AND tool_name = ?;

-- name: ListToolIntegrityByServer :many
SELECT id, server_id, tool_name, hash, prev_hash, prev_description, prev_schema, current_description,
       current_schema, status, approved_at, updated_at
FROM tool_integrity
WHERE server_id = ?
ORDER BY tool_name;

-- name: LoadAllIntegrityStatuses :many
SELECT server_id, tool_name, status FROM tool_integrity;

-- name: GetToolIntegrityCountByStatus :one
SELECT COUNT(*) FROM tool_integrity WHERE server_id = ? AND status IN ('pending', 'changed');

-- name: CountToolIntegrityRows :one
SELECT COUNT(*) FROM tool_integrity WHERE server_id = ?;

-- name: CountToolIntegrityByStatus :one
SELECT COUNT(*) FROM tool_integrity WHERE status = ?;
