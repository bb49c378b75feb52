-- name: EnsureDefaultVault :exec
INSERT INTO vaults (id, name, type, source, description)
VALUES ('vault_default', 'Default', 'default', 'local', 'Default vault')
ON CONFLICT (id) DO NOTHING;

-- name: InsertVault :exec
INSERT INTO vaults (id, name, type, source, description, org_id) VALUES (?, ?, ?, ?, ?, ?);

-- name: GetVault :one
SELECT id, name, type, source, description, org_id, created_at, updated_at FROM vaults WHERE id = ?;

-- name: ListVaultsWithCounts :many
SELECT v.id, v.name, v.type, v.source, v.description, v.org_id, v.created_at, v.updated_at,
       (SELECT COUNT(*) FROM secrets s WHERE s.vault_id = v.id) AS secret_count,
       (SELECT COUNT(*) FROM oauth_tokens t WHERE t.vault_id = v.id) AS oauth_count
FROM vaults v
ORDER BY CASE v.type WHEN 'default' THEN 0 WHEN 'org' THEN 1 ELSE 2 END, v.name;

-- name: UpdateVault :exec
UPDATE vaults SET name = ?, description = ?, updated_at = strftime('%Y-%m-%dT%H:%M:%SZ', 'now') WHERE id = ?;

-- name: DeleteVault :exec
DELETE FROM vaults WHERE id = ?;

-- name: ListSecretsByVault :many
SELECT id, name, created_at, updated_at FROM secrets WHERE vault_id = ? ORDER BY name;

-- name: ListOAuthTokensByVault :many
SELECT id, server_id, server_name, ruleset_id, expires_at, auth_endpoint
FROM oauth_tokens
WHERE vault_id = ?
ORDER BY server_name, ruleset_id;

-- name: CountSecretsInVault :one
SELECT COUNT(*) FROM secrets WHERE vault_id = ?;

-- name: CountOAuthTokensInVault :one
SELECT COUNT(*) FROM oauth_tokens WHERE vault_id = ?;

-- name: MoveOAuthTokenToVault :exec
UPDATE oauth_tokens SET vault_id = ? WHERE server_id = ?;
