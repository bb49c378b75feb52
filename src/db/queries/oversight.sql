-- name: ListServerNames :many
SELECT id, name FROM servers;

-- name: ListStaleServers :many
SELECT id, name FROM servers
WHERE last_seen_at IS NOT NULL AND datetime(last_seen_at) < datetime('now', '-30 days');

-- name: ListSecurityIncidents :many
SELECT id, server_id, tool_name, decision, COALESCE(deny_reason, ''), COALESCE(scanner_action, ''),
       COALESCE(sensitive_patterns, ''), created_at
FROM audit_log
WHERE created_at >= ?
  AND CASE ?
        WHEN 'scan' THEN scanner_action = 'log'
        WHEN 'block' THEN (scanner_action = 'block' OR decision = 'DENY')
        WHEN 'redact' THEN scanner_action = 'redact'
        WHEN 'approval' THEN decision IN ('APPROVE', 'DENY')
        ELSE (decision IN ('DENY', 'APPROVE') OR scanner_action IS NOT NULL)
      END
ORDER BY created_at DESC, rowid DESC
LIMIT ?;
