-- name: GetServerStats :one
SELECT (SELECT COUNT(*) FROM audit_log WHERE server_id = ?1 AND created_at >= date('now')) AS calls_today,
       (SELECT COUNT(*) FROM pending_approvals WHERE server_id = ?1 AND status = 'pending') AS pending_approvals,
       (SELECT COALESCE(MAX(created_at), '') FROM audit_log WHERE server_id = ?1) AS last_activity;

-- name: GetServerRulesetRefs :many
SELECT DISTINCT r.id, r.name, r.is_default
FROM rulesets r
JOIN ruleset_tool_overrides o ON o.ruleset_id = r.id
WHERE o.server_id = ?
ORDER BY r.is_default DESC, r.name;

-- name: GetServerProjects :many
SELECT DISTINCT p.path
FROM project_paths p
JOIN servers s ON s.client = p.detected_by_client
WHERE s.id = ? AND p.status = 'active'
ORDER BY p.path;
