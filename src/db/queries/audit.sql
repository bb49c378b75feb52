-- name: InsertAuditEntry :exec
INSERT INTO audit_log (id, server_id, tool_name, arguments, decision, deny_reason, access_mode, session_id,
                       agent_pwd, org_subdomain, scanner_action, sensitive_patterns, direction, prev_hash,
                       zaza_token, exec_session_id, llm_tool_use_id, correlation_mismatch)
VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?);

-- name: ListAuditEntries :many
SELECT id, server_id, tool_name, arguments, decision, deny_reason, access_mode, session_id, agent_pwd, created_at
FROM audit_log
ORDER BY created_at DESC
LIMIT ?;

-- name: ListAuditEntriesFiltered :many
SELECT id, server_id, tool_name, arguments, decision, deny_reason, org_subdomain, created_at
FROM audit_log
WHERE (? = '' OR server_id = ?)
  AND (? = '' OR decision = ?)
  AND (? = '' OR org_subdomain = ?)
  AND created_at < CASE WHEN ? = '' THEN '~' ELSE strftime('%Y-%m-%dT%H:%M:%fZ', ?) END
ORDER BY created_at DESC, rowid DESC
LIMIT ?;

-- name: ListAuditRunFiltered :many
SELECT id, server_id, tool_name, arguments, decision, deny_reason, org_subdomain, created_at
FROM audit_log
WHERE (? = '' OR server_id = ?)
  AND (? = '' OR decision = ?)
  AND (? = '' OR org_subdomain = ?)
  AND created_at = ?
ORDER BY rowid DESC;

-- name: GetAuditSummary :one
-- "Blocked" as the security monitor counts it: refused by a rule or by the scanner.
SELECT COUNT(*) AS total_calls,
       SUM(CASE WHEN (scanner_action = 'block' OR decision = 'DENY') THEN 1 ELSE 0 END) AS blocked_calls
FROM audit_log
WHERE created_at >= strftime('%Y-%m-%dT%H:%M:%S', 'now', ?);

-- name: GetMostActiveServer :one
-- The unary + keeps the planner on the time range rather than a walk of every server's rows.
SELECT server_id, COUNT(*) AS call_count
FROM audit_log
WHERE created_at >= strftime('%Y-%m-%dT%H:%M:%S', 'now', ?)
GROUP BY +server_id
ORDER BY call_count DESC, server_id
LIMIT 1;

-- name: GetTopDeniedTools :many
-- The unary + keeps the planner on the time range rather than every denied row of all time.
SELECT tool_name, COUNT(*) AS deny_count
FROM audit_log
WHERE +decision = 'DENY' AND created_at >= strftime('%Y-%m-%dT%H:%M:%S', 'now', ?)
GROUP BY tool_name
ORDER BY deny_count DESC
LIMIT 5;

-- name: GetLatestAuditChainRow :one
SELECT id, server_id, tool_name, COALESCE(arguments,''), decision, created_at FROM audit_log ORDER BY rowid DESC LIMIT 1;

-- name: ListAuditChainRows :many
SELECT rowid, id, server_id, tool_name, COALESCE(arguments,''), decision, created_at, prev_hash FROM audit_log ORDER BY rowid;

-- name: InsertAuditEntryAt :exec
INSERT INTO audit_log (id, server_id, tool_name, arguments, decision, deny_reason, access_mode, session_id, agent_pwd, org_subdomain, scanner_action, sensitive_patterns, direction, prev_hash, zaza_token, exec_session_id, llm_tool_use_id, correlation_mismatch, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?);

-- name: CountAuditEntriesByID :one
SELECT COUNT(*) FROM audit_log WHERE id = ?;

-- name: SavepointAuditRow :exec
SAVEPOINT audit_row;

-- name: RollbackToAuditRow :exec
ROLLBACK TO audit_row;

-- name: ReleaseAuditRow :exec
RELEASE audit_row;
