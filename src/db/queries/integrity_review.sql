-- "enabled" for a tool in a ruleset that holds no mode for it: neither its own row nor the
-- server's whole-server row (tool name ''). A mode a person chose is never loosened.
-- name: EnableToolIfUnset :exec
INSERT INTO ruleset_tool_overrides (id, ruleset_id, server_id, tool_name, mode)
SELECT ?, ?, ?, ?, 'enabled'
WHERE NOT EXISTS (SELECT 1 FROM ruleset_tool_overrides
                  WHERE ruleset_id = ? AND server_id = ? AND (tool_name = ? OR tool_name = ''));

-- The review's own hold on a tool: the mode it writes ("disabled"), marked as the review's, with
-- the mode that stood before kept aside. A row the review already holds keeps its earlier
-- prior mode, so a second hold never buries the user's mode. (Right-hand sides read the row as
-- it was before the update.)
-- name: HoldToolForReview :exec
INSERT INTO ruleset_tool_overrides (id, ruleset_id, server_id, tool_name, mode, review_hold, prior_mode)
VALUES (?, ?, ?, ?, ?, 1, NULL)
ON CONFLICT (ruleset_id, server_id, tool_name) DO UPDATE SET
    prior_mode = CASE WHEN review_hold = 1 THEN prior_mode ELSE mode END,
    review_hold = 1,
    mode = excluded.mode,
    updated_at = datetime('now');

-- Lifting a hold that kept a mode: that mode is back, as the user's.
-- name: RestoreHeldPriorMode :exec
UPDATE ruleset_tool_overrides SET mode = prior_mode, review_hold = 0, prior_mode = NULL, updated_at = datetime('now')
WHERE ruleset_id = ? AND server_id = ? AND tool_name = ? AND review_hold = 1 AND prior_mode IS NOT NULL;

-- Lifting a hold with nothing before it, where the server has no whole-server mode: "enabled".
-- name: EnableHeldWithoutPrior :exec
UPDATE ruleset_tool_overrides SET mode = 'enabled', review_hold = 0, updated_at = datetime('now')
WHERE ruleset_id = ? AND server_id = ? AND tool_name = ? AND review_hold = 1 AND prior_mode IS NULL
  AND NOT EXISTS (SELECT 1 FROM ruleset_tool_overrides s
                  WHERE s.ruleset_id = ? AND s.server_id = ? AND s.tool_name = '');

-- What is left of a hold (one beside a whole-server mode the user set) goes, so that mode decides.
-- name: DeleteReviewHold :exec
DELETE FROM ruleset_tool_overrides WHERE ruleset_id = ? AND server_id = ? AND tool_name = ? AND review_hold = 1;
