-- name: GetGuardListenPort :one
SELECT listen_port FROM guard_config WHERE server_id = ? LIMIT 1;

-- name: SetGuardServerType :exec
UPDATE servers SET server_type = 'guard', url = ?, name = ? WHERE id = ?;

-- name: UpsertGuardConfig :exec
INSERT INTO guard_config (id, server_id, upstream_url, listen_port, rate_req_per_min, rate_burst, ip_rules_json)
VALUES (?, ?, ?, ?, ?, ?, ?)
ON CONFLICT(id) DO UPDATE SET upstream_url = excluded.upstream_url, listen_port = excluded.listen_port,
    rate_req_per_min = excluded.rate_req_per_min, rate_burst = excluded.rate_burst,
    ip_rules_json = excluded.ip_rules_json, updated_at = datetime('now');
