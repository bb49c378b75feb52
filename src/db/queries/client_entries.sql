-- name: ListClientEntries :many
SELECT client, config_path, name, server_id, routed, original, moved_entry, moved_after, moved_colon, added_at
FROM client_entries
ORDER BY added_at, client, config_path, name;

-- name: ListClientEntriesByServer :many
SELECT client, config_path, name, server_id, routed, original, moved_entry, moved_after, moved_colon, added_at
FROM client_entries
WHERE server_id = ?
ORDER BY added_at, client, config_path, name;

-- name: ListClientEntriesByClient :many
SELECT client, config_path, name, server_id, routed, original, moved_entry, moved_after, moved_colon, added_at
FROM client_entries
WHERE client = ?
ORDER BY added_at, config_path, name;

-- name: GetClientEntry :one
SELECT client, config_path, name, server_id, routed, original, moved_entry, moved_after, moved_colon, added_at
FROM client_entries
WHERE client = ? AND config_path = ? AND name = ?;

-- name: InsertClientEntry :exec
INSERT OR IGNORE INTO client_entries (client, config_path, name, server_id) VALUES (?, ?, ?, ?);

-- name: AssignClientEntry :exec
UPDATE client_entries SET server_id = ?, routed = 0, original = NULL, moved_entry = NULL, moved_after = NULL, moved_colon = NULL, added_at = datetime('now')
WHERE client = ? AND config_path = ? AND name = ?;

-- name: MarkClientEntryProtected :exec
UPDATE client_entries SET routed = 1, original = COALESCE(?, original)
WHERE client = ? AND config_path = ? AND name = ?;

-- name: MarkClientEntryRestored :exec
UPDATE client_entries SET routed = 0, original = NULL, moved_entry = NULL, moved_after = NULL, moved_colon = NULL
WHERE client = ? AND config_path = ? AND name = ?;

-- name: SetClientEntryOriginal :exec
UPDATE client_entries SET original = ? WHERE client = ? AND config_path = ? AND name = ?;

-- name: SetClientEntryMoved :exec
UPDATE client_entries SET moved_entry = ?, moved_after = ?, moved_colon = ? WHERE client = ? AND config_path = ? AND name = ?;

-- name: MoveClientEntry :exec
UPDATE client_entries SET config_path = ? WHERE client = ? AND config_path = ? AND name = ?;

-- name: RenameClientEntry :exec
UPDATE client_entries SET name = ? WHERE client = ? AND config_path = ? AND name = ?;

-- name: DeleteClientEntry :exec
DELETE FROM client_entries WHERE client = ? AND config_path = ? AND name = ?;

-- name: ListInjectedEntries :many
SELECT project_file, name, server_id, client, made_file, added_at FROM injected_entries ORDER BY project_file, name;

-- name: UpsertInjectedEntry :exec
INSERT INTO injected_entries (project_file, name, server_id, client, made_file) VALUES (?, ?, ?, ?, ?)
ON CONFLICT (project_file, name) DO UPDATE SET server_id = excluded.server_id, client = excluded.client;

-- name: DeleteInjectedEntry :exec
DELETE FROM injected_entries WHERE project_file = ? AND name = ?;

-- name: ListSyncedEntries :many
SELECT project_file, name, server_id, client, made_file, added_at FROM synced_entries ORDER BY project_file, name;

-- name: UpsertSyncedEntry :exec
INSERT INTO synced_entries (project_file, name, server_id, client, made_file) VALUES (?, ?, ?, ?, ?)
ON CONFLICT (project_file, name) DO UPDATE SET server_id = excluded.server_id, client = excluded.client;

-- name: DeleteSyncedEntry :exec
DELETE FROM synced_entries WHERE project_file = ? AND name = ?;
