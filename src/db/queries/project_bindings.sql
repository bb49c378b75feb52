-- name: UpsertProjectBinding :exec
INSERT INTO project_ruleset_bindings (id, path, ruleset_id, ruleset_name, required, ruleset_version, version_policy, loaded_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT (path) DO UPDATE SET ruleset_id = excluded.ruleset_id, ruleset_name = excluded.ruleset_name, required = excluded.required, ruleset_version = excluded.ruleset_version, version_policy = excluded.version_policy, loaded_at = excluded.loaded_at;

-- name: ListProjectBindings :many
SELECT id, path, ruleset_id, ruleset_name, required, ruleset_version, version_policy, loaded_at FROM project_ruleset_bindings;

-- name: GetProjectBindingByID :one
SELECT id, path, ruleset_id, ruleset_name, required, ruleset_version, version_policy, loaded_at FROM project_ruleset_bindings WHERE id = ?;

-- name: DeleteProjectBinding :exec
DELETE FROM project_ruleset_bindings WHERE id = ?;
