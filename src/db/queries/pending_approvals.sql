-- name: UpsertPendingApproval :exec
INSERT INTO pending_approvals (ref, server_id, tool_name, arguments, ruleset_id, client_id, expires_at)
VALUES (?, ?, ?, ?, ?, ?, ?)
ON CONFLICT (ref) DO NOTHING;

-- name: InsertInboundEvent :exec
INSERT INTO pending_approvals (ref, server_id, tool_name, arguments, ruleset_id, client_id, expires_at, event_type)
VALUES (?, ?, ?, ?, '', '', ?, 'inbound_tool_change')
ON CONFLICT (ref) DO NOTHING;

-- name: ListPendingApprovals :many
SELECT ref, server_id, tool_name, arguments, ruleset_id, client_id, status, created_at, expires_at, decided_at,
       event_type
FROM pending_approvals
WHERE status = 'pending'
ORDER BY created_at ASC;

-- name: ListRecentDecisions :many
SELECT ref, server_id, tool_name, arguments, ruleset_id, client_id, status, created_at, expires_at, decided_at,
       event_type
FROM pending_approvals
WHERE status != 'pending'
ORDER BY decided_at DESC
LIMIT ?;

-- name: UpdatePendingApprovalStatus :exec
UPDATE pending_approvals
SET status = ?, decided_at = strftime('%Y-%m-%dT%H:%M:%fZ', 'now')
WHERE ref = ? AND status = 'pending';

-- name: DeletePendingApprovalByRef :exec
DELETE FROM pending_approvals WHERE ref = ?;

-- name: InsertScannerDetection :exec
INSERT INTO pending_approvals (ref, server_id, tool_name, arguments, ruleset_id, client_id, expires_at, event_type) VALUES (?, ?, ?, ?, ?, '', ?, 'scanner_detection') ON CONFLICT (ref) DO NOTHING;
