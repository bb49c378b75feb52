-- name: InsertZAZAReceipt :exec
INSERT INTO zaza_receipts (receipt_id, session_id, prev_hash, timestamp, caller, caller_tier, agent_depth, tool,
    arguments_hash, decision, decided_by, decided_at, approval_token_id, signature)
VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?);

-- name: GetZAZAReceipt :one
SELECT receipt_id, session_id, prev_hash, timestamp, caller, caller_tier, agent_depth, tool, arguments_hash, decision,
    decided_by, decided_at, approval_token_id, signature, created_at
FROM zaza_receipts WHERE receipt_id = ?;

-- name: ListZAZAReceiptsBySession :many
SELECT receipt_id, session_id, prev_hash, timestamp, caller, caller_tier, agent_depth, tool, arguments_hash, decision,
    decided_by, decided_at, approval_token_id, signature, created_at
FROM zaza_receipts WHERE session_id = ? ORDER BY created_at ASC;

-- name: DeleteExpiredZAZAReceipts :exec
DELETE FROM zaza_receipts WHERE created_at < datetime('now', '-90 days');

-- name: InsertGuardAccessRequest :exec
INSERT INTO guard_access_requests (id, requester_sub, requester_iss, requester_email, requested_tools, message, status)
VALUES (?, ?, ?, ?, ?, ?, 'pending');

-- name: ListGuardAccessRequests :many
SELECT id, requester_sub, requester_iss, requester_email, requested_tools, message, status, decided_by, decided_at,
    approved_ruleset_id, created_at
FROM guard_access_requests WHERE (? = '' OR status = ?) ORDER BY created_at DESC;

-- name: DecideGuardAccessRequest :one
UPDATE guard_access_requests SET status = ?, decided_by = ?, decided_at = datetime('now'), approved_ruleset_id = ?
WHERE id = ? AND status = 'pending' RETURNING id;

-- name: GetGuardAccessRequesterEmail :one
SELECT requester_email FROM guard_access_requests WHERE id = ?;

-- name: InsertGuardIdentityRule :exec
INSERT INTO guard_identity_rules (id, claim_key, operator, value, ruleset_id, priority, enabled)
VALUES (?, ?, ?, ?, ?, ?, 1);
