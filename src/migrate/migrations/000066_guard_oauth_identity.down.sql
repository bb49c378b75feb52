ALTER TABLE guard_refresh_tokens DROP COLUMN ruleset_id;
ALTER TABLE guard_refresh_tokens DROP COLUMN idp_iss;
ALTER TABLE guard_auth_codes DROP COLUMN ruleset_id;
ALTER TABLE guard_auth_codes DROP COLUMN idp_iss;
