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
