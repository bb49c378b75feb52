ALTER TABLE ruleset_tool_overrides DROP COLUMN prior_mode;
ALTER TABLE ruleset_tool_overrides DROP COLUMN review_hold;
