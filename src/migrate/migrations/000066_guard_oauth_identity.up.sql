-- The sign-in behind an authorization code or a refresh token: the identity provider's issuer
-- (the guard's tokens name the guard as theirs) and the ruleset provisioning chose, so that
-- every token made from them is governed by that identity's ruleset.
ALTER TABLE guard_auth_codes ADD COLUMN idp_iss TEXT NOT NULL DEFAULT '';
ALTER TABLE guard_auth_codes ADD COLUMN ruleset_id TEXT NOT NULL DEFAULT '';
ALTER TABLE guard_refresh_tokens ADD COLUMN idp_iss TEXT NOT NULL DEFAULT '';
ALTER TABLE guard_refresh_tokens ADD COLUMN ruleset_id TEXT NOT NULL DEFAULT '';
