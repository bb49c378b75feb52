-- name: InsertSecret :exec
INSERT INTO secrets (id, name, ciphertext, nonce, vault_id)
VALUES (?, ?, ?, ?, (SELECT id FROM vaults WHERE type = 'default' LIMIT 1));

-- name: GetSecretByName :one
SELECT id, name, ciphertext, nonce, created_at, updated_at FROM secrets WHERE name = ?;

-- name: ListSecrets :many
SELECT id, name, created_at, updated_at FROM secrets ORDER BY name;

-- name: UpdateSecret :exec
UPDATE secrets SET ciphertext = ?, nonce = ?, updated_at = datetime('now') WHERE name = ?;

-- name: SecretExists :one
SELECT EXISTS(SELECT 1 FROM secrets WHERE name = ?) AS secret_exists;

-- name: DeleteSecret :exec
DELETE FROM secrets WHERE name = ?;

-- name: MoveSecretToVault :exec
UPDATE secrets SET vault_id = ? WHERE id = ?;

-- name: RenameSecret :execrows
UPDATE secrets SET name = ?, updated_at = datetime('now') WHERE name = ?;
