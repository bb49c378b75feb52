-- name: CreateMCPRuleset :exec
INSERT INTO rulesets (id, name, source) VALUES (?, ?, 'mcp');

-- name: InsertToolOverrideIfMissing :exec
INSERT OR IGNORE INTO ruleset_tool_overrides (id, ruleset_id, server_id, tool_name, mode) VALUES (?, ?, ?, ?, ?);
