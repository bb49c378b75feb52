-- name: InsertGuardOAuthClient :exec
INSERT INTO guard_clients (client_id, client_name, redirect_uris) VALUES (?, ?, ?);

-- name: GetGuardOAuthClientRedirectURIs :one
SELECT redirect_uris FROM guard_clients WHERE client_id = ?;

-- name: InsertGuardAuthCode :exec
INSERT INTO guard_auth_codes (code, client_id, redirect_uri, code_challenge, subject, email, authorization_details,
    expires_at, idp_iss, ruleset_id)
VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?);

-- name: RedeemGuardAuthCode :one
DELETE FROM guard_auth_codes WHERE code = ? AND used = 0 AND expires_at > ?
RETURNING client_id, redirect_uri, code_challenge, subject, email, authorization_details, idp_iss, ruleset_id;

-- name: InsertGuardRefreshToken :exec
INSERT INTO guard_refresh_tokens (token_hash, client_id, subject, email, expires_at, idp_iss, ruleset_id)
VALUES (?, ?, ?, ?, ?, ?, ?);

-- name: RetireGuardRefreshToken :one
DELETE FROM guard_refresh_tokens WHERE token_hash = ? AND client_id = ? AND expires_at > ?
RETURNING client_id, subject, email, idp_iss, ruleset_id;

-- name: GetGuardRefreshTokenClient :one
SELECT client_id FROM guard_refresh_tokens WHERE token_hash = ? AND expires_at > ?;

-- name: DeleteExpiredGuardAuthCodes :exec
DELETE FROM guard_auth_codes WHERE expires_at <= ?;

-- name: DeleteExpiredGuardRefreshTokens :exec
DELETE FROM guard_refresh_tokens WHERE expires_at <= ?;

-- name: ProvisionGuardIdentity :exec
INSERT INTO guard_clients (client_id, client_name, redirect_uris, sub, iss, ruleset_id) VALUES (?, '', '[]', ?, ?, ?)
ON CONFLICT (sub, iss) WHERE sub != '' AND iss != ''
DO UPDATE SET ruleset_id = excluded.ruleset_id WHERE guard_clients.ruleset_id = '';

-- name: GetGuardIdentityRuleset :one
SELECT ruleset_id FROM guard_clients WHERE sub = ? AND iss = ? AND sub != '' AND iss != '';

-- name: SetGuardIdentityRuleset :exec
UPDATE guard_clients SET ruleset_id = ? WHERE sub = ? AND iss = ? AND sub != '' AND iss != '';

-- name: ListEnabledGuardIdentityRules :many
SELECT id, claim_key, operator, value, ruleset_id, priority, enabled, created_at
FROM guard_identity_rules WHERE enabled = 1 ORDER BY priority ASC;

-- name: ListGuardIdentityRules :many
SELECT id, claim_key, operator, value, ruleset_id, priority, enabled, created_at
FROM guard_identity_rules ORDER BY priority ASC;

-- name: GetGuardIdentityRuleRow :one
SELECT id, claim_key, operator, value, ruleset_id, priority, enabled, created_at
FROM guard_identity_rules WHERE id = ?;

-- name: InsertGuardIdentityRuleRow :exec
INSERT INTO guard_identity_rules (id, claim_key, operator, value, ruleset_id, priority, enabled)
VALUES (?, ?, ?, ?, ?, ?, ?);

-- name: UpdateGuardIdentityRuleRow :one
UPDATE guard_identity_rules SET claim_key = ?, operator = ?, value = ?, ruleset_id = ?, priority = ?, enabled = ?
WHERE id = ? RETURNING id;

-- name: DeleteGuardIdentityRuleRow :one
DELETE FROM guard_identity_rules WHERE id = ? RETURNING id;

-- name: ListGuardOIDCProviders :many
SELECT id, provider_type, issuer_url, client_id, client_secret_ref, scopes, enabled, created_at
FROM guard_oidc_providers ORDER BY created_at ASC;

-- name: GetGuardOIDCProvider :one
SELECT id, provider_type, issuer_url, client_id, client_secret_ref, scopes, enabled, created_at
FROM guard_oidc_providers WHERE id = ?;

-- name: InsertGuardOIDCProvider :exec
INSERT INTO guard_oidc_providers (id, provider_type, issuer_url, client_id, client_secret_ref, scopes, enabled)
VALUES (?, ?, ?, ?, ?, ?, 1);

-- name: UpdateGuardOIDCProvider :exec
UPDATE guard_oidc_providers SET issuer_url = ?, client_id = ?, client_secret_ref = ?, scopes = ?, enabled = ?,
    updated_at = datetime('now')
WHERE id = ?;

-- name: DeleteGuardOIDCProvider :one
DELETE FROM guard_oidc_providers WHERE id = ? RETURNING client_secret_ref;

-- name: GetGuardOAuthClientName :one
SELECT client_name FROM guard_clients WHERE client_id = ?;

-- name: GetGuardAccessRequester :one
SELECT requester_sub, requester_iss FROM guard_access_requests WHERE id = ?;

-- name: DeleteUnusedGuardClients :exec
DELETE FROM guard_clients WHERE sub = '' AND created_at < datetime('now', '-1 day')
    AND client_id NOT IN (SELECT client_id FROM guard_auth_codes)
    AND client_id NOT IN (SELECT client_id FROM guard_refresh_tokens);

-- name: DeleteOldGuardAccessRequests :exec
DELETE FROM guard_access_requests WHERE created_at < datetime('now', '-30 days');
