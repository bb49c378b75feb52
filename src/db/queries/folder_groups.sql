-- name: ListFolderGroups :many
SELECT folder_path, display_name FROM folder_groups ORDER BY folder_path;

-- name: UpsertFolderGroup :exec
INSERT INTO folder_groups (folder_path, display_name) VALUES (?, ?)
ON CONFLICT (folder_path) DO UPDATE SET display_name = excluded.display_name;
