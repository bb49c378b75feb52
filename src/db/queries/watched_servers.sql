-- name: InsertFoundServer :one
INSERT OR IGNORE INTO servers (id, name, client, config_path, transport, command, args, env, url, conn_status,
                               route_status, activation_status)
VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)
RETURNING id;

-- name: UpdateFoundServerLaunch :exec
-- A client file's entry changed its address or its command line: the row follows it.
UPDATE servers SET transport = ?, command = ?, args = ?, url = ?, updated_at = datetime('now') WHERE id = ?;
