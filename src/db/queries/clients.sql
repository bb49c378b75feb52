-- name: UpsertServerClient :exec
INSERT INTO server_clients (server_id, client, config_path) VALUES (?, ?, ?)
ON CONFLICT (server_id, client) DO UPDATE SET config_path = excluded.config_path, added_at = datetime('now');

-- name: ListServerClients :many
SELECT server_id, client, config_path, added_at FROM server_clients WHERE server_id = ? ORDER BY client;

-- name: ListClientStates :many
SELECT client, restart_required, updated_at FROM client_state;

-- name: UpsertClientState :exec
INSERT INTO client_state (client, restart_required, updated_at)
VALUES (?, ?, strftime('%Y-%m-%dT%H:%M:%fZ', 'now'))
ON CONFLICT (client) DO UPDATE SET restart_required = excluded.restart_required,
                                   updated_at = strftime('%Y-%m-%dT%H:%M:%fZ', 'now');

-- name: ClearClientRestartFlag :exec
UPDATE client_state SET restart_required = 0, updated_at = strftime('%Y-%m-%dT%H:%M:%fZ', 'now') WHERE client = ?;

-- name: ClearAllRestartFlags :exec
UPDATE client_state SET restart_required = 0, updated_at = strftime('%Y-%m-%dT%H:%M:%fZ', 'now');

-- name: ListClientConfigOverrides :many
SELECT client, config_path, added_at FROM client_config_overrides;

-- name: UpsertClientConfigOverride :exec
INSERT INTO client_config_overrides (client, config_path) VALUES (?, ?)
ON CONFLICT (client) DO UPDATE SET config_path = excluded.config_path;

-- name: SaveOriginalClientEntry :exec
INSERT INTO original_client_entries (server_id, config_path, entry) VALUES (?, ?, ?)
ON CONFLICT (server_id, config_path) DO UPDATE SET entry = excluded.entry, saved_at = datetime('now');

-- name: GetOriginalClientEntry :one
SELECT entry FROM original_client_entries WHERE server_id = ? AND config_path = ?;

-- name: DeleteOriginalClientEntry :exec
DELETE FROM original_client_entries WHERE server_id = ? AND config_path = ?;
