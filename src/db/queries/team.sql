-- name: UpsertTeamToken :exec
INSERT INTO team_tokens (org_subdomain, jwt, role, plan, member_count, display_name, email, whitelist_enforcement,
                         ruleset_override_policy)
VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)
ON CONFLICT (org_subdomain) DO UPDATE SET
    jwt = excluded.jwt,
    role = excluded.role,
    plan = excluded.plan,
    member_count = excluded.member_count,
    display_name = excluded.display_name,
    email = excluded.email,
    whitelist_enforcement = excluded.whitelist_enforcement,
    ruleset_override_policy = excluded.ruleset_override_policy,
    added_at = strftime('%Y-%m-%dT%H:%M:%SZ', 'now');

-- name: ListTeamTokens :many
SELECT org_subdomain, jwt, role, plan, member_count, display_name, email, added_at, whitelist_enforcement,
       ruleset_override_policy
FROM team_tokens
ORDER BY added_at ASC;

-- name: CountTeamTokens :one
SELECT COUNT(*) FROM team_tokens;

-- name: DeleteTeamToken :exec
DELETE FROM team_tokens WHERE org_subdomain = ?;

-- name: UpsertTeamRulesetCache :exec
INSERT INTO team_rulesets_cache (id, org_subdomain, ruleset_id, ruleset_name, version, overrides_json,
                                 version_policy, status, locked, published_version)
VALUES (?, ?, ?, ?, ?, ?, COALESCE(NULLIF(?, ''), 'flexible'), COALESCE(NULLIF(?, ''), 'published'), ?, ?)
ON CONFLICT (org_subdomain, ruleset_id) DO UPDATE SET
    ruleset_name = excluded.ruleset_name,
    version = excluded.version,
    overrides_json = excluded.overrides_json,
    version_policy = excluded.version_policy,
    status = excluded.status,
    locked = excluded.locked,
    published_version = excluded.published_version,
    synced_at = strftime('%Y-%m-%dT%H:%M:%SZ', 'now');

-- name: GetTeamRulesetCacheMaxVersion :one
SELECT COALESCE(MAX(version), -1) FROM team_rulesets_cache WHERE org_subdomain = ?;

-- name: UpsertTeamCatalogCache :exec
INSERT INTO team_catalog_cache (id, org_subdomain, server_id, name, transport, oauth_type, version)
VALUES (?, ?, ?, ?, ?, ?, ?)
ON CONFLICT (org_subdomain, server_id) DO UPDATE SET
    name = excluded.name,
    transport = excluded.transport,
    oauth_type = excluded.oauth_type,
    version = excluded.version,
    synced_at = strftime('%Y-%m-%dT%H:%M:%SZ', 'now');

-- name: ListTeamCatalogCache :many
SELECT id, org_subdomain, server_id, name, transport, oauth_type, version, synced_at
FROM team_catalog_cache
WHERE org_subdomain = ?
ORDER BY name ASC;

-- name: IsServerInCatalog :one
SELECT COUNT(*) FROM team_catalog_cache WHERE org_subdomain = ? AND server_id = ?;

-- name: GetTeamCatalogCacheMaxVersion :one
SELECT COALESCE(MAX(version), -1) FROM team_catalog_cache WHERE org_subdomain = ?;

-- name: DeleteTeamCatalogCacheForOrg :exec
DELETE FROM team_catalog_cache WHERE org_subdomain = ?;

-- name: GetZAZATokenCache :one
SELECT id, org_subdomain, member_email, ruleset_id, zaza_token, expires_at, cached_at, jwks_fingerprint
FROM zaza_token_cache
WHERE org_subdomain = ? AND member_email = ? AND ruleset_id = ?;

-- name: UpsertZAZATokenCache :exec
INSERT INTO zaza_token_cache (id, org_subdomain, member_email, ruleset_id, zaza_token, expires_at, jwks_fingerprint)
VALUES (?, ?, ?, ?, ?, ?, ?)
ON CONFLICT (org_subdomain, member_email, ruleset_id) DO UPDATE SET
    zaza_token = excluded.zaza_token,
    expires_at = excluded.expires_at,
    jwks_fingerprint = excluded.jwks_fingerprint,
    cached_at = strftime('%Y-%m-%dT%H:%M:%SZ', 'now');

-- name: GetTeamRulesetOrg :one
SELECT org_subdomain FROM team_rulesets_cache WHERE ruleset_id = ? LIMIT 1;
