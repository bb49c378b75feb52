-- name: GetTeamRulesetCacheVersion :one
SELECT version, COALESCE(version_policy, 'flexible') FROM team_rulesets_cache WHERE org_subdomain = ? AND ruleset_id = ?;
