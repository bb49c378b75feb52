-- name: ListProjectPaths :many
SELECT id, path, ruleset_id, status, last_seen_at, created_at, COALESCE(detected_by_client, '') AS detected_by_client,
       COALESCE(detected_by_server_id, '') AS detected_by_server_id
FROM project_paths
WHERE status != 'rejected'
ORDER BY length(path) DESC;

-- name: GetProjectPath :one
SELECT id, path, ruleset_id, status, last_seen_at, created_at, COALESCE(detected_by_client, '') AS detected_by_client,
       COALESCE(detected_by_server_id, '') AS detected_by_server_id
FROM project_paths
WHERE id = ?;

-- name: InsertProjectPath :exec
INSERT INTO project_paths (id, path, ruleset_id, status) VALUES (?, ?, ?, ?);

-- name: UpdateProjectPathProvenance :exec
UPDATE project_paths SET detected_by_client = ?, detected_by_server_id = ? WHERE id = ?;

-- name: UpdateProjectPathStatus :exec
UPDATE project_paths SET status = ? WHERE id = ?;

-- name: UpdateProjectPathLastSeen :exec
UPDATE project_paths SET last_seen_at = datetime('now') WHERE path = ?;

-- name: SweepExpiredDrafts :exec
DELETE FROM project_paths WHERE status = 'draft' AND last_seen_at < datetime('now', '-1 day');

-- name: DeleteProjectPath :exec
DELETE FROM project_paths WHERE id = ? AND path != '';

-- name: ListProjectRulesetsByPath :many
SELECT id, project_path_id, ruleset_id, is_default, added_at
FROM project_rulesets
WHERE project_path_id = ?
ORDER BY is_default DESC, added_at ASC;

-- name: ListAllProjectRulesets :many
SELECT id, project_path_id, ruleset_id, is_default, added_at
FROM project_rulesets
ORDER BY project_path_id, is_default DESC, added_at ASC;

-- name: InsertProjectRuleset :exec
INSERT INTO project_rulesets (id, project_path_id, ruleset_id, is_default) VALUES (?, ?, ?, ?);

-- name: CountProjectRulesets :one
SELECT COUNT(*) FROM project_rulesets WHERE project_path_id = ?;

-- name: GetProjectDefaultRuleset :one
SELECT id, project_path_id, ruleset_id, is_default, added_at
FROM project_rulesets
WHERE project_path_id = ? AND is_default = 1
LIMIT 1;

-- name: DeleteProjectRuleset :exec
DELETE FROM project_rulesets WHERE project_path_id = ? AND ruleset_id = ?;

-- name: ListProjectRulesetServers :many
SELECT DISTINCT s.id, s.name, s.route_status
FROM servers s
JOIN ruleset_server_modes m ON m.server_id = s.id
JOIN project_rulesets pr ON pr.ruleset_id = m.ruleset_id
WHERE pr.project_path_id = ? AND s.route_status IN ('proxied', 'shim')
ORDER BY s.name;

-- name: ListServerProjectPaths :many
SELECT DISTINCT m.server_id, p.path
FROM ruleset_server_modes m
JOIN project_rulesets pr ON pr.ruleset_id = m.ruleset_id
JOIN project_paths p ON p.id = pr.project_path_id
WHERE p.path != '' AND p.status != 'rejected'
ORDER BY m.server_id, p.path;

-- name: ListProjectPathDefaults :many
SELECT pp.id, pp.path, COALESCE(pr.ruleset_id, '') FROM project_paths pp LEFT JOIN project_rulesets pr ON pr.project_path_id = pp.id AND pr.is_default = 1 WHERE pp.status = 'active' ORDER BY length(pp.path) DESC;

-- name: ClearProjectRulesetDefaults :exec
UPDATE project_rulesets SET is_default=0 WHERE project_path_id=?;

-- name: SetProjectRulesetDefault :exec
UPDATE project_rulesets SET is_default=1 WHERE project_path_id=? AND ruleset_id=?;

-- name: ListProjectsDefaultingToRuleset :many
SELECT pp.id, pp.path, pr.ruleset_id
FROM project_paths pp
JOIN project_rulesets pr ON pr.project_path_id = pp.id AND pr.is_default = 1
WHERE pr.ruleset_id = ?
ORDER BY pp.path;
