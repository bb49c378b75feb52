-- name: GetGuardListenPort :one
SELECT listen_port FROM guard_config WHERE server_id = ? LIMIT 1;
