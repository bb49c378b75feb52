-- name: GetRuleset :one
SELECT id, name, is_default, created_at, updated_at, source, migrated_from, token_optimizer_policy_id
FROM rulesets
WHERE id = ?;

-- name: GetRulesetByName :one
SELECT id, name, is_default, created_at, updated_at, source, migrated_from, token_optimizer_policy_id
FROM rulesets
WHERE name = ?;

-- name: GetDefaultRuleset :one
SELECT id, name, is_default, created_at, updated_at, source, migrated_from, token_optimizer_policy_id
FROM rulesets
WHERE is_default = 1;

-- name: ListRulesets :many
SELECT id, name, is_default, created_at, updated_at, source, migrated_from, token_optimizer_policy_id
FROM rulesets
ORDER BY is_default DESC, name;

-- name: InsertRuleset :one
INSERT INTO rulesets (id, name, is_default) VALUES (?, ?, 0)
RETURNING id, name, is_default, created_at, updated_at, source, migrated_from, token_optimizer_policy_id;

-- name: UpdateRulesetName :exec
UPDATE rulesets SET name = ?, updated_at = datetime('now') WHERE id = ?;

-- name: DeleteRuleset :exec
DELETE FROM rulesets WHERE id = ? AND is_default = 0;

-- name: ListRulesetServerModes :many
SELECT id, ruleset_id, server_id, access_mode, updated_at FROM ruleset_server_modes;

-- name: ListRulesetServerModesByRuleset :many
SELECT m.id, m.ruleset_id, m.server_id, m.access_mode, m.updated_at, s.name AS server_name
FROM ruleset_server_modes m
JOIN servers s ON s.id = m.server_id
WHERE m.ruleset_id = ?;

-- name: UpsertRulesetServerMode :exec
INSERT INTO ruleset_server_modes (id, ruleset_id, server_id, access_mode) VALUES (?, ?, ?, ?)
ON CONFLICT (ruleset_id, server_id) DO UPDATE SET access_mode = excluded.access_mode, updated_at = datetime('now');

-- name: DeleteRulesetServerMode :exec
DELETE FROM ruleset_server_modes WHERE ruleset_id = ? AND server_id = ?;

-- name: ListServerAccessModes :many
SELECT id, access_mode FROM servers;

-- name: ListServersByRuleset :many
SELECT DISTINCT s.id, s.name, s.route_status
FROM servers s
JOIN ruleset_server_modes m ON m.server_id = s.id
WHERE m.ruleset_id = ? AND s.route_status IN ('proxied', 'shim')
ORDER BY s.name;

-- name: ListRulesetServers :many
SELECT DISTINCT s.id, s.name, s.route_status, s.transport
FROM servers s
JOIN ruleset_server_modes m ON m.server_id = s.id
WHERE s.route_status IN ('proxied', 'shim')
ORDER BY s.name;

-- name: ListAllToolOverrides :many
SELECT id, ruleset_id, server_id, tool_name, mode, updated_at FROM ruleset_tool_overrides;

-- name: ListToolOverridesByRuleset :many
SELECT id, ruleset_id, server_id, tool_name, mode, updated_at
FROM ruleset_tool_overrides
WHERE ruleset_id = ?
ORDER BY server_id, tool_name;

-- name: UpsertToolOverride :exec
INSERT INTO ruleset_tool_overrides (id, ruleset_id, server_id, tool_name, mode) VALUES (?, ?, ?, ?, ?)
ON CONFLICT (ruleset_id, server_id, tool_name) DO UPDATE SET mode = excluded.mode, review_hold = 0, prior_mode = NULL,
    updated_at = datetime('now');

-- name: DeleteToolOverride :exec
DELETE FROM ruleset_tool_overrides WHERE ruleset_id = ? AND server_id = ? AND tool_name = ?;

-- name: DeleteServerToolOverrides :exec
DELETE FROM ruleset_tool_overrides WHERE ruleset_id = ? AND server_id = ?;

-- name: CloneRulesetToolOverrides :exec
INSERT INTO ruleset_tool_overrides (id, ruleset_id, server_id, tool_name, mode)
SELECT lower(hex(randomblob(4))) || '-' || lower(hex(randomblob(2))) || '-' || lower(hex(randomblob(2))) || '-' ||
       lower(hex(randomblob(2))) || '-' || lower(hex(randomblob(6))),
       ?1, server_id, tool_name, mode
FROM ruleset_tool_overrides
WHERE ruleset_id = ?2
ON CONFLICT (ruleset_id, server_id, tool_name) DO NOTHING;

-- name: GetClientDefaultRuleset :one
SELECT client, ruleset_id, updated_at FROM client_default_rulesets WHERE client = ?;

-- name: ListClientDefaultRulesets :many
SELECT client, ruleset_id, updated_at FROM client_default_rulesets;

-- name: UpsertClientDefaultRuleset :exec
INSERT INTO client_default_rulesets (client, ruleset_id) VALUES (?, ?)
ON CONFLICT (client) DO UPDATE SET ruleset_id = excluded.ruleset_id, updated_at = datetime('now');

-- name: DeleteClientDefaultRuleset :exec
DELETE FROM client_default_rulesets WHERE client = ?;

-- name: DeletePerToolOverrides :exec
DELETE FROM ruleset_tool_overrides WHERE ruleset_id = ? AND server_id = ? AND tool_name != '';

-- name: ListRulesetWizardServers :many
SELECT DISTINCT s.id, s.name, s.route_status, COALESCE(s.install_command, '') AS install_command
FROM servers s
JOIN ruleset_server_modes m ON m.server_id = s.id
WHERE m.ruleset_id = ?
ORDER BY s.name;
