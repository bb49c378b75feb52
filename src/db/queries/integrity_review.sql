-- "enabled" for a tool in a ruleset that holds no mode for it: neither its own row nor the
-- server's whole-server row (tool name ''). A mode a person chose is never loosened.
-- name: EnableToolIfUnset :exec
INSERT INTO ruleset_tool_overrides (id, ruleset_id, server_id, tool_name, mode)
SELECT ?, ?, ?, ?, 'enabled'
WHERE NOT EXISTS (SELECT 1 FROM ruleset_tool_overrides
                  WHERE ruleset_id = ? AND server_id = ? AND (tool_name = ? OR tool_name = ''));
