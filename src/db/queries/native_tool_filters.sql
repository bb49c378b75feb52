-- name: ListCommandFilters :many
SELECT command FROM native_tool_command_filters WHERE ruleset_id = ? ORDER BY command;

-- name: AddCommandFilter :exec
INSERT OR IGNORE INTO native_tool_command_filters (id, ruleset_id, command) VALUES (?, ?, ?);

-- name: DeleteCommandFilter :exec
DELETE FROM native_tool_command_filters WHERE ruleset_id = ? AND command = ?;

-- name: ListPathFilters :many
SELECT id, ruleset_id, path, created_at FROM native_tool_path_filters WHERE ruleset_id = ? ORDER BY path;

-- name: AddPathFilter :exec
INSERT OR IGNORE INTO native_tool_path_filters (id, ruleset_id, path) VALUES (?, ?, ?);

-- name: DeletePathFilter :exec
DELETE FROM native_tool_path_filters WHERE id = ?;
