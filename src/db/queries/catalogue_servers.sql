-- name: InsertRegisteredServer :exec
INSERT OR IGNORE INTO servers (id, name, client, config_path, transport, command, args, env, conn_status,
                               route_status, access_mode, auth_status, activation_status, registry_id)
VALUES (?, ?, 'manual', '', 'stdio', ?, ?, '{}', 'unknown', 'direct', 'allow', 'configured', 'pending', ?);
