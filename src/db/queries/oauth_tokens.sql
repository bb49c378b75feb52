-- name: GetOAuthTokenByServerAndRuleset :one
SELECT id, server_id, ruleset_id, server_name, issuer, scope, token_type, client_id, token_endpoint,
       auth_endpoint, access_ciphertext, access_nonce, refresh_ciphertext, refresh_nonce, expires_at,
       created_at, updated_at
FROM oauth_tokens
WHERE server_id = ? AND ruleset_id = ?;

-- name: GetOAuthTokenByServerName :one
SELECT id, server_id, ruleset_id, server_name, issuer, scope, token_type, client_id, token_endpoint,
       auth_endpoint, access_ciphertext, access_nonce, refresh_ciphertext, refresh_nonce, expires_at,
       created_at, updated_at
FROM oauth_tokens
WHERE server_name = ? AND ruleset_id = ''
LIMIT 1;

-- name: InsertOAuthToken :exec
INSERT INTO oauth_tokens (id, server_id, ruleset_id, server_name, issuer, scope, token_type, client_id,
                          token_endpoint, auth_endpoint, access_ciphertext, access_nonce,
                          refresh_ciphertext, refresh_nonce, expires_at, vault_id)
VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 'vault_default');

-- name: UpdateOAuthToken :exec
UPDATE oauth_tokens
SET client_id = ?, token_endpoint = ?, auth_endpoint = ?, access_ciphertext = ?, access_nonce = ?,
    refresh_ciphertext = ?, refresh_nonce = ?, expires_at = ?, updated_at = datetime('now')
WHERE server_id = ? AND ruleset_id = ?;

-- name: ListOAuthTokens :many
SELECT id, server_id, ruleset_id, server_name, issuer, scope, client_id, token_endpoint, auth_endpoint,
       expires_at, created_at, updated_at
FROM oauth_tokens
ORDER BY server_name, ruleset_id;

-- name: DeleteOAuthToken :exec
DELETE FROM oauth_tokens WHERE server_id = ? AND ruleset_id = ?;

-- name: DeleteOAuthTokensByServer :exec
DELETE FROM oauth_tokens WHERE server_id = ?;

-- name: CountOAuthTokens :one
SELECT COUNT(*) FROM oauth_tokens;
