-- name: GetServer :one
SELECT id, name, client, config_path, transport, command, args, env, url, conn_status, route_status,
       last_seen_at, created_at, updated_at, access_mode, auth_status, registry_id, installed_version,
       headers, orig_command, orig_args, orig_env, activation_status, probe_status, probe_error_raw,
       probe_diagnosis, probe_missing_secrets, probe_at
FROM servers
WHERE id = ?;

-- name: GetServerByName :one
SELECT id, name, client, config_path, transport, command, args, env, url, conn_status, route_status,
       last_seen_at, created_at, updated_at, access_mode, auth_status, registry_id, installed_version,
       headers, orig_command, orig_args, orig_env, activation_status, probe_status, probe_error_raw,
       probe_diagnosis, probe_missing_secrets, probe_at
FROM servers
WHERE name = ?;

-- name: ListServers :many
SELECT id, name, client, config_path, transport, command, args, env, url, conn_status, route_status,
       last_seen_at, created_at, updated_at, access_mode, auth_status, registry_id, installed_version,
       headers, orig_command, orig_args, orig_env, activation_status, probe_status, probe_error_raw,
       probe_diagnosis, probe_missing_secrets, probe_at
FROM servers
ORDER BY name;

-- name: InsertServer :exec
INSERT OR IGNORE INTO servers (id, name, client, config_path, transport, command, args, env, url, conn_status, route_status)
VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?);

-- name: DeleteServer :exec
DELETE FROM servers WHERE id = ?;

-- name: UpdateServerConnStatus :exec
UPDATE servers SET conn_status = ?, last_seen_at = COALESCE(?, last_seen_at), updated_at = datetime('now') WHERE id = ?;

-- name: MarkServerChecking :exec
UPDATE servers SET conn_status = 'checking' WHERE id = ?;

-- name: UpdateServerArgsEnv :exec
UPDATE servers SET args = ?, env = ?, headers = ?, updated_at = datetime('now') WHERE id = ?;

-- name: UpdateServerEnv :exec
UPDATE servers SET env = ?, updated_at = datetime('now') WHERE id = ?;

-- name: UpdateServerHeaders :exec
UPDATE servers SET headers = ?, updated_at = datetime('now') WHERE id = ?;

-- name: UpdateServerOrigConfig :exec
UPDATE servers SET orig_command = ?, orig_args = ?, orig_env = ?, updated_at = datetime('now') WHERE id = ?;

-- name: UpdateAccessMode :exec
UPDATE servers SET access_mode = ?, updated_at = datetime('now') WHERE id = ?;

-- name: UpdateRouteStatus :exec
UPDATE servers SET route_status = ?, updated_at = datetime('now') WHERE id = ?;

-- name: UpdateServerActivationStatus :exec
UPDATE servers SET activation_status = ?, updated_at = datetime('now') WHERE id = ?;

-- name: UpdateServerAuthStatus :exec
UPDATE servers SET auth_status = ? WHERE id = ?;

-- name: UpdateServerProbeStatus :exec
UPDATE servers
SET probe_status = ?, probe_error_raw = ?, probe_diagnosis = ?, probe_missing_secrets = ?, probe_at = ?,
    updated_at = datetime('now')
WHERE id = ?;

-- name: UpdateServerRegistryInfo :exec
UPDATE servers SET registry_id = ?, installed_version = ? WHERE id = ?;

-- name: ListServerRegistryInfo :many
SELECT id, registry_id, installed_version FROM servers ORDER BY name;

-- name: UpdateServerConfigPath :exec
UPDATE servers SET client = ?, config_path = ?, updated_at = datetime('now') WHERE id = ?;

-- name: ListServersForClients :many
SELECT id, config_path FROM servers WHERE config_path != '';

-- name: ListUnprotectedStdioServers :many
SELECT id, name, client, config_path
FROM servers
WHERE transport IN ('stdio', 'http', 'sse', 'streamable_http')
  AND (route_status IS NULL OR route_status NOT IN ('shim', 'proxied'))
  AND config_path != ''
ORDER BY name;

-- name: ListShimmedServers :many
SELECT id, name FROM servers WHERE route_status = 'shim' ORDER BY name;

-- name: InsertTool :exec
INSERT INTO tools (id, server_id, name, description, input_schema, classification, class_source, readonly_hint, destructive_hint)
VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?);

-- name: ListToolsByServer :many
SELECT id, server_id, name, description, input_schema, classification, class_source, readonly_hint,
       destructive_hint, created_at, updated_at
FROM tools
WHERE server_id = ?
ORDER BY name;

-- name: DeleteToolsByServer :exec
DELETE FROM tools WHERE server_id = ?;

-- name: ListNeverConnectedServerIDs :many
SELECT id FROM servers WHERE last_seen_at IS NULL AND client != '' AND activation_status != 'pending' AND conn_status != 'checking' ORDER BY id;

-- name: ListUncheckedServerIDs :many
SELECT id FROM servers WHERE last_seen_at IS NULL AND client != '' AND activation_status != 'pending' AND conn_status = 'unknown' AND probe_at IS NULL ORDER BY id;

-- name: GetServerRoutingMode :one
SELECT routing_mode, COALESCE(org_subdomain, '') FROM servers WHERE id = ?;

-- name: GetServerType :one
SELECT server_type FROM servers WHERE id = ?;

-- name: EnsureNativeToolsServer :exec
INSERT INTO servers (id, name, client, config_path, transport, conn_status, route_status) SELECT ?, 'Native Tools', '', '', 'sse', 'healthy', 'proxied' WHERE NOT EXISTS (SELECT 1 FROM servers WHERE id = ?);

-- name: RenameNativeToolsServer :exec
UPDATE servers SET name = 'Native Tools' WHERE id = ? AND name = ?;

-- name: EnsureNativeTool :exec
INSERT INTO tools (id, server_id, name, description, classification, class_source) SELECT lower(hex(randomblob(16))), ?, ?, ?, ?, 'builtin' WHERE NOT EXISTS (SELECT 1 FROM tools WHERE server_id = ? AND name = ?);

-- name: SetCorvendalServerCommand :exec
UPDATE servers SET command = ?, args = ?, transport = 'stdio', updated_at = datetime('now') WHERE id = 'corvendal' AND (command IS NULL OR command = '');
