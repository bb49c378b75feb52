-- name: InsertCredentialBinding :exec
INSERT INTO credential_bindings (id, server_id, ruleset_id, env_var, secret_ref) VALUES (?, ?, ?, ?, ?);

-- name: GetCredentialBinding :one
SELECT id, server_id, ruleset_id, env_var, secret_ref, created_at, updated_at
FROM credential_bindings
WHERE id = ?;

-- name: ListCredentialBindingsByServer :many
SELECT id, server_id, ruleset_id, env_var, secret_ref, created_at, updated_at
FROM credential_bindings
WHERE server_id = ?
ORDER BY COALESCE(ruleset_id, ''), env_var;

-- name: ListBindingsForResolution :many
SELECT id, server_id, ruleset_id, env_var, secret_ref, created_at, updated_at
FROM credential_bindings
WHERE server_id = ? AND (ruleset_id = ? OR ruleset_id IS NULL)
ORDER BY ruleset_id NULLS LAST;

-- name: CountBindingsForServer :one
SELECT COUNT(*) FROM credential_bindings WHERE server_id = ?;

-- name: UpdateCredentialBinding :exec
UPDATE credential_bindings SET secret_ref = ?, updated_at = datetime('now') WHERE id = ?;

-- name: DeleteCredentialBinding :exec
DELETE FROM credential_bindings WHERE id = ?;

-- name: RepointCredentialBindings :exec
UPDATE credential_bindings SET secret_ref = ?, updated_at = datetime('now') WHERE secret_ref = ?;
