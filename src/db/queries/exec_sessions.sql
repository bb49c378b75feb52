-- name: ListOpenExecSessions :many
SELECT id, profile, project_root, ruleset_id, registered_at FROM exec_sessions WHERE ended_at IS NULL;
