-- name: ListTokenOptimizerPolicies :many
SELECT id, name, is_builtin, schema_cache_enabled, schema_cache_ttl_seconds, lazy_loading_enabled, lazy_tool_threshold, session_dedup_enabled, budget_enabled, budget_tokens, null_strip_enabled, null_strip_threshold_tokens, desc_limit_enabled, desc_limit_chars, result_cache_enabled, result_cache_ttl_seconds, toon_enabled, created_at, updated_at FROM token_optimizer_policies ORDER BY is_builtin DESC, name;

-- name: GetTokenOptimizerPolicyForRuleset :one
SELECT id, name, is_builtin, schema_cache_enabled, schema_cache_ttl_seconds, lazy_loading_enabled, lazy_tool_threshold, session_dedup_enabled, budget_enabled, budget_tokens, null_strip_enabled, null_strip_threshold_tokens, desc_limit_enabled, desc_limit_chars, result_cache_enabled, result_cache_ttl_seconds, toon_enabled, created_at, updated_at FROM token_optimizer_policies WHERE id = (SELECT token_optimizer_policy_id FROM rulesets WHERE id = ?);

-- name: InsertTokenOptimizerPolicy :one
INSERT INTO token_optimizer_policies (id, name, is_builtin, schema_cache_enabled, schema_cache_ttl_seconds, lazy_loading_enabled, lazy_tool_threshold, session_dedup_enabled, budget_enabled, budget_tokens, null_strip_enabled, null_strip_threshold_tokens, desc_limit_enabled, desc_limit_chars, result_cache_enabled, result_cache_ttl_seconds, toon_enabled) VALUES (?, ?, 0, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) RETURNING id, name, is_builtin, schema_cache_enabled, schema_cache_ttl_seconds, lazy_loading_enabled, lazy_tool_threshold, session_dedup_enabled, budget_enabled, budget_tokens, null_strip_enabled, null_strip_threshold_tokens, desc_limit_enabled, desc_limit_chars, result_cache_enabled, result_cache_ttl_seconds, toon_enabled, created_at, updated_at;

-- name: UpdateTokenOptimizerPolicy :exec
UPDATE token_optimizer_policies SET name = ?, schema_cache_enabled = ?, schema_cache_ttl_seconds = ?, lazy_loading_enabled = ?, lazy_tool_threshold = ?, session_dedup_enabled = ?, budget_enabled = ?, budget_tokens = ?, null_strip_enabled = ?, null_strip_threshold_tokens = ?, desc_limit_enabled = ?, desc_limit_chars = ?, result_cache_enabled = ?, result_cache_ttl_seconds = ?, toon_enabled = ?, updated_at = strftime('%Y-%m-%dT%H:%M:%SZ', 'now') WHERE id = ? AND is_builtin = 0;

-- name: DeleteTokenOptimizerPolicy :exec
DELETE FROM token_optimizer_policies WHERE id = ? AND is_builtin = 0;

-- name: SetRulesetTokenOptimizerPolicy :exec
UPDATE rulesets SET token_optimizer_policy_id = ? WHERE id = ?;
