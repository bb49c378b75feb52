-- name: GetSecuritySummary :one
SELECT COALESCE(SUM(CASE WHEN (scanner_action = 'block' OR decision = 'DENY') THEN 1 ELSE 0 END), 0), COALESCE(SUM(CASE WHEN scanner_action = 'redact' THEN 1 ELSE 0 END), 0), 0, COALESCE(SUM(CASE WHEN decision IN ('APPROVE', 'DENY') THEN 1 ELSE 0 END), 0) FROM audit_log WHERE created_at >= ?;

-- name: GetSecurityTimeline :many
SELECT strftime('%Y-%m-%dT%H:00:00Z', created_at) AS bucket, COALESCE(SUM(CASE WHEN (scanner_action = 'block' OR decision = 'DENY') THEN 1 ELSE 0 END), 0), COALESCE(SUM(CASE WHEN scanner_action = 'redact' THEN 1 ELSE 0 END), 0), COALESCE(SUM(CASE WHEN decision IN ('APPROVE', 'DENY') THEN 1 ELSE 0 END), 0) FROM audit_log WHERE created_at >= ? GROUP BY bucket ORDER BY bucket;

-- name: GetSecurityByServer :many
SELECT server_id, COALESCE(SUM(CASE WHEN scanner_action IN ('block', 'redact') THEN 1 ELSE 0 END), 0), COALESCE(SUM(CASE WHEN decision IN ('APPROVE', 'DENY') THEN 1 ELSE 0 END), 0), COUNT(*) AS total_events FROM audit_log WHERE created_at >= ? AND (scanner_action IS NOT NULL OR decision IN ('APPROVE', 'DENY')) GROUP BY server_id ORDER BY total_events DESC LIMIT 10;

-- name: ListScannerDetections :many
SELECT id, server_id, tool_name, scanner_action, COALESCE(sensitive_patterns, '[]'), created_at FROM audit_log WHERE scanner_action IN ('block', 'redact') AND created_at >= strftime('%Y-%m-%dT%H:%M:%S', ?, '+1 second') ORDER BY created_at DESC, rowid DESC LIMIT 50;

-- name: CountUnreadScannerDetections :one
SELECT COUNT(*) FROM audit_log WHERE scanner_action IN ('block', 'redact') AND created_at > ?;

-- name: CountScannerDetectionsLast24h :one
SELECT COUNT(*) FROM audit_log WHERE scanner_action IS NOT NULL AND created_at >= strftime('%Y-%m-%dT%H:%M:%S', 'now', '-24 hours');

-- name: CountBypassLast24h :one
SELECT COUNT(*) FROM audit_log WHERE access_mode = 'approval-log-only' AND created_at >= strftime('%Y-%m-%dT%H:%M:%S', 'now', '-24 hours');

-- name: CountPendingIntegrity :one
SELECT COUNT(*) FROM tool_integrity WHERE status IN ('pending', 'changed');
