-- name: DeleteRulesetToolOverridesAll :exec
DELETE FROM ruleset_tool_overrides WHERE ruleset_id = ?;

-- name: FillRegistryCacheName :exec
UPDATE registry_cache SET name = ? WHERE id = ? AND (name = '' OR name IS NULL);
