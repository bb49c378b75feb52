-- name: ListOpenExecSessions :many
SELECT id, profile, project_root, ruleset_id, registered_at FROM exec_sessions WHERE ended_at IS NULL;

-- name: InsertExecSession :exec
INSERT INTO exec_sessions (id, profile, project_root, ruleset_id) VALUES (?, ?, ?, NULL)
ON CONFLICT (id) DO NOTHING;

-- name: EndExecSession :exec
UPDATE exec_sessions SET ended_at = strftime('%Y-%m-%dT%H:%M:%fZ', 'now') WHERE id = ?;

-- name: ListRecordedProjectRoots :many
SELECT project_root FROM exec_sessions WHERE project_root != ''
UNION
SELECT path FROM project_paths WHERE status = 'active' AND path != '';
