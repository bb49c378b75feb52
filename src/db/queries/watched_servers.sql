-- name: InsertFoundServer :one
INSERT OR IGNORE INTO servers (id, name, client, config_path, transport, command, args, env, url, conn_status,
                               route_status, activation_status)
VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)
RETURNING id;
