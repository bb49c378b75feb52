-- Corvendal v1.0.0 consolidated schema
-- Single migration replacing 64 incremental migrations.

CREATE TABLE IF NOT EXISTS settings (
    key   TEXT NOT NULL PRIMARY KEY,
    value TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS schema_info (
    id         INTEGER PRIMARY KEY CHECK (id = 1),
    version    TEXT NOT NULL,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);

INSERT OR IGNORE INTO schema_info (id, version) VALUES (1, '1.0.0');
INSERT OR IGNORE INTO settings (key, value) VALUES ('initialized', 'true');

CREATE TABLE token_optimizer_policies (
    id                          TEXT NOT NULL PRIMARY KEY,
    name                        TEXT NOT NULL UNIQUE,
    is_builtin                  INTEGER NOT NULL DEFAULT 0,
    schema_cache_enabled        INTEGER NOT NULL DEFAULT 0,
    schema_cache_ttl_seconds    INTEGER NOT NULL DEFAULT 3600,
    lazy_loading_enabled        INTEGER NOT NULL DEFAULT 0,
    lazy_tool_threshold         INTEGER NOT NULL DEFAULT 20,
    session_dedup_enabled       INTEGER NOT NULL DEFAULT 0,
    budget_enabled              INTEGER NOT NULL DEFAULT 0,
    budget_tokens               INTEGER NOT NULL DEFAULT 8000,
    null_strip_enabled          INTEGER NOT NULL DEFAULT 0,
    null_strip_threshold_tokens INTEGER NOT NULL DEFAULT 1000,
    desc_limit_enabled          INTEGER NOT NULL DEFAULT 0,
    desc_limit_chars            INTEGER NOT NULL DEFAULT 200,
    result_cache_enabled        INTEGER NOT NULL DEFAULT 0,
    result_cache_ttl_seconds    INTEGER NOT NULL DEFAULT 300,
    toon_enabled                INTEGER NOT NULL DEFAULT 0,
    created_at                  TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ', 'now')),
    updated_at                  TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ', 'now'))
);

CREATE TABLE rulesets (
    id                        TEXT NOT NULL PRIMARY KEY,
    name                      TEXT NOT NULL UNIQUE,
    is_default                INTEGER NOT NULL DEFAULT 0,
    source                    TEXT NOT NULL DEFAULT 'local',
    migrated_from             TEXT,
    token_optimizer_policy_id TEXT REFERENCES token_optimizer_policies(id) ON DELETE SET NULL,
    created_at                TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at                TEXT NOT NULL DEFAULT (datetime('now'))
) STRICT;

CREATE TABLE servers (
    id                    TEXT NOT NULL PRIMARY KEY,
    name                  TEXT NOT NULL UNIQUE,
    client                TEXT NOT NULL,
    config_path           TEXT NOT NULL,
    transport             TEXT NOT NULL DEFAULT 'stdio',
    command               TEXT,
    args                  TEXT,
    env                   TEXT,
    url                   TEXT,
    conn_status           TEXT NOT NULL DEFAULT 'unknown',
    route_status          TEXT NOT NULL DEFAULT 'direct',
    last_seen_at          TEXT,
    created_at            TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at            TEXT NOT NULL DEFAULT (datetime('now')),
    access_mode           TEXT NOT NULL DEFAULT 'full-access',
    auth_status           TEXT NOT NULL DEFAULT 'configured',
    registry_id           TEXT,
    installed_version     TEXT,
    headers               TEXT NOT NULL DEFAULT '',
    orig_command          TEXT,
    orig_args             TEXT,
    orig_env              TEXT,
    activation_status     TEXT NOT NULL DEFAULT 'active',
    probe_status          TEXT,
    probe_error_raw       TEXT,
    probe_diagnosis       TEXT,
    probe_missing_secrets TEXT,
    probe_at              TEXT,
    routing_mode          TEXT NOT NULL DEFAULT 'standard',
    org_subdomain         TEXT,
    server_type           TEXT NOT NULL DEFAULT 'outbound',
    install_command       TEXT
);

CREATE INDEX idx_servers_client ON servers(client);

CREATE TABLE server_clients (
    server_id   TEXT NOT NULL REFERENCES servers(id) ON DELETE CASCADE,
    client      TEXT NOT NULL,
    config_path TEXT NOT NULL,
    added_at    TEXT NOT NULL DEFAULT (datetime('now')),
    PRIMARY KEY (server_id, client)
);

CREATE TABLE tools (
    id               TEXT NOT NULL PRIMARY KEY,
    server_id        TEXT NOT NULL REFERENCES servers(id) ON DELETE CASCADE,
    name             TEXT NOT NULL,
    description      TEXT,
    input_schema     TEXT,
    classification   TEXT NOT NULL DEFAULT 'needs_review',
    class_source     TEXT NOT NULL DEFAULT 'unclassified',
    readonly_hint    INTEGER,
    destructive_hint INTEGER,
    created_at       TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at       TEXT NOT NULL DEFAULT (datetime('now')),
    UNIQUE (server_id, name)
);

CREATE INDEX idx_tools_server_id ON tools(server_id);
CREATE INDEX idx_tools_classification ON tools(classification);

CREATE TABLE audit_log (
    id                   TEXT PRIMARY KEY,
    server_id            TEXT NOT NULL,
    tool_name            TEXT NOT NULL,
    arguments            TEXT,
    decision             TEXT NOT NULL,
    deny_reason          TEXT,
    access_mode          TEXT NOT NULL,
    session_id           TEXT,
    agent_pwd            TEXT,
    org_subdomain        TEXT,
    scanner_action       TEXT,
    sensitive_patterns   TEXT,
    direction            TEXT NOT NULL DEFAULT 'outbound',
    exec_session_id      TEXT,
    llm_tool_use_id      TEXT,
    correlation_mismatch INTEGER NOT NULL DEFAULT 0,
    prev_hash            TEXT NOT NULL DEFAULT 'sha256:GENESIS',
    zaza_token           TEXT,
    created_at           TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now'))
) STRICT;

CREATE INDEX idx_audit_server_time ON audit_log(server_id, created_at);
CREATE INDEX idx_audit_decision ON audit_log(decision);

CREATE TRIGGER audit_log_no_update BEFORE UPDATE ON audit_log
BEGIN
    SELECT RAISE(ABORT, 'audit_log is append-only: UPDATE denied');
END;

CREATE TRIGGER audit_log_no_delete BEFORE DELETE ON audit_log
BEGIN
    SELECT RAISE(ABORT, 'audit_log is append-only: DELETE denied');
END;

CREATE TABLE vaults (
    id          TEXT NOT NULL PRIMARY KEY,
    name        TEXT NOT NULL,
    type        TEXT NOT NULL DEFAULT 'personal',
    source      TEXT NOT NULL DEFAULT 'local',
    description TEXT NOT NULL DEFAULT '',
    org_id      TEXT,
    created_at  TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ', 'now')),
    updated_at  TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ', 'now')),
    UNIQUE (name)
);

CREATE TABLE secrets (
    id         TEXT NOT NULL PRIMARY KEY,
    name       TEXT NOT NULL UNIQUE,
    ciphertext BLOB NOT NULL,
    nonce      BLOB NOT NULL,
    vault_id   TEXT REFERENCES vaults(id) ON DELETE SET NULL,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
) STRICT;

CREATE INDEX idx_secrets_name ON secrets(name);

CREATE TABLE oauth_tokens (
    id                 TEXT NOT NULL PRIMARY KEY,
    server_id          TEXT NOT NULL,
    ruleset_id         TEXT NOT NULL DEFAULT '',
    server_name        TEXT NOT NULL,
    issuer             TEXT NOT NULL,
    scope              TEXT NOT NULL DEFAULT '',
    token_type         TEXT NOT NULL DEFAULT 'Bearer',
    client_id          TEXT NOT NULL,
    token_endpoint     TEXT NOT NULL,
    auth_endpoint      TEXT NOT NULL,
    access_ciphertext  BLOB NOT NULL,
    access_nonce       BLOB NOT NULL,
    refresh_ciphertext BLOB,
    refresh_nonce      BLOB,
    expires_at         TEXT,
    vault_id           TEXT REFERENCES vaults(id) ON DELETE SET NULL,
    created_at         TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at         TEXT NOT NULL DEFAULT (datetime('now')),
    UNIQUE (server_id, ruleset_id)
) STRICT;

CREATE INDEX idx_oauth_tokens_server_id ON oauth_tokens(server_id);
CREATE INDEX idx_oauth_tokens_server_name ON oauth_tokens(server_name);
CREATE INDEX idx_oauth_tokens_ruleset ON oauth_tokens(server_id, ruleset_id);

CREATE TABLE ruleset_server_modes (
    id          TEXT NOT NULL PRIMARY KEY,
    ruleset_id  TEXT NOT NULL REFERENCES rulesets(id) ON DELETE CASCADE,
    server_id   TEXT NOT NULL REFERENCES servers(id) ON DELETE CASCADE,
    access_mode TEXT NOT NULL DEFAULT 'full-access',
    updated_at  TEXT NOT NULL DEFAULT (datetime('now')),
    UNIQUE (ruleset_id, server_id)
) STRICT;

CREATE INDEX idx_psm_profile ON ruleset_server_modes(ruleset_id);
CREATE INDEX idx_psm_server ON ruleset_server_modes(server_id);

CREATE TABLE client_default_rulesets (
    client     TEXT NOT NULL PRIMARY KEY,
    ruleset_id TEXT NOT NULL REFERENCES rulesets(id) ON DELETE RESTRICT,
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
) STRICT;

CREATE TABLE ruleset_tool_overrides (
    id         TEXT NOT NULL PRIMARY KEY,
    ruleset_id TEXT NOT NULL REFERENCES rulesets(id) ON DELETE CASCADE,
    server_id  TEXT NOT NULL REFERENCES servers(id) ON DELETE CASCADE,
    tool_name  TEXT NOT NULL,
    mode       TEXT NOT NULL CHECK (mode IN ('enabled', 'approval', 'disabled')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now')),
    UNIQUE (ruleset_id, server_id, tool_name)
) STRICT;

CREATE INDEX idx_pto_profile ON ruleset_tool_overrides(ruleset_id);
CREATE INDEX idx_pto_server ON ruleset_tool_overrides(server_id);

CREATE TABLE client_state (
    client           TEXT PRIMARY KEY,
    restart_required INTEGER NOT NULL DEFAULT 0,
    updated_at       TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now'))
) STRICT;

CREATE TABLE client_config_overrides (
    client      TEXT PRIMARY KEY,
    config_path TEXT NOT NULL,
    added_at    TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now'))
) STRICT;

CREATE TABLE credential_bindings (
    id         TEXT NOT NULL PRIMARY KEY,
    server_id  TEXT NOT NULL REFERENCES servers(id) ON DELETE CASCADE,
    ruleset_id TEXT REFERENCES rulesets(id) ON DELETE CASCADE,
    env_var    TEXT NOT NULL,
    secret_ref TEXT NOT NULL,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
) STRICT;

CREATE UNIQUE INDEX idx_cb_server_profile_env ON credential_bindings(server_id, COALESCE(ruleset_id, ''), env_var);
CREATE INDEX idx_cb_server ON credential_bindings(server_id);
CREATE INDEX idx_cb_profile ON credential_bindings(ruleset_id);

CREATE TABLE project_paths (
    id                    TEXT NOT NULL PRIMARY KEY,
    path                  TEXT NOT NULL UNIQUE,
    ruleset_id            TEXT NOT NULL REFERENCES rulesets(id) ON DELETE RESTRICT,
    status                TEXT NOT NULL DEFAULT 'draft' CHECK (status IN ('active', 'draft', 'rejected')),
    last_seen_at          TEXT NOT NULL DEFAULT (datetime('now')),
    created_at            TEXT NOT NULL DEFAULT (datetime('now')),
    detected_by_client    TEXT,
    detected_by_server_id TEXT
) STRICT;

CREATE INDEX idx_pp_path ON project_paths(path);

CREATE TABLE project_rulesets (
    id              TEXT NOT NULL PRIMARY KEY,
    project_path_id TEXT NOT NULL REFERENCES project_paths(id) ON DELETE CASCADE,
    ruleset_id      TEXT NOT NULL REFERENCES rulesets(id) ON DELETE CASCADE,
    is_default      INTEGER NOT NULL DEFAULT 0 CHECK (is_default IN (0, 1)),
    added_at        TEXT NOT NULL DEFAULT (datetime('now'))
) STRICT;

CREATE UNIQUE INDEX idx_pp_profile_unique ON project_rulesets(project_path_id, ruleset_id);
CREATE INDEX idx_pp_default ON project_rulesets(project_path_id, is_default);

CREATE TABLE project_ruleset_bindings (
    id              TEXT NOT NULL PRIMARY KEY,
    path            TEXT NOT NULL UNIQUE,
    ruleset_id      TEXT NOT NULL,
    ruleset_name    TEXT NOT NULL DEFAULT '',
    required        INTEGER NOT NULL DEFAULT 0,
    ruleset_version TEXT,
    version_policy  TEXT NOT NULL DEFAULT 'flexible' CHECK (version_policy IN ('strict', 'flexible')),
    loaded_at       TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ', 'now')),
    FOREIGN KEY (ruleset_id) REFERENCES rulesets(id) ON DELETE CASCADE
);

CREATE TABLE registry_cache (
    id             TEXT NOT NULL PRIMARY KEY,
    name           TEXT NOT NULL,
    description    TEXT NOT NULL DEFAULT '',
    version        TEXT NOT NULL,
    is_latest      INTEGER NOT NULL DEFAULT 1,
    published_at   TEXT,
    updated_at_reg TEXT,
    packages_json  TEXT,
    icon_url       TEXT NOT NULL DEFAULT '',
    use_count      INTEGER NOT NULL DEFAULT 0,
    source_url     TEXT NOT NULL DEFAULT '',
    remotes_json   TEXT NOT NULL DEFAULT '',
    env_vars_json  TEXT NOT NULL DEFAULT '',
    visitors_week  INTEGER NOT NULL DEFAULT 0,
    visitors_4week INTEGER NOT NULL DEFAULT 0,
    visitors_total INTEGER NOT NULL DEFAULT 0,
    is_official    INTEGER NOT NULL DEFAULT 0,
    category       TEXT NOT NULL DEFAULT '',
    cached_at      TEXT NOT NULL DEFAULT (datetime('now'))
) STRICT;

CREATE VIRTUAL TABLE registry_fts USING fts5(
    name,
    description,
    category,
    content='registry_cache',
    content_rowid='rowid'
);

CREATE TRIGGER registry_cache_ai AFTER INSERT ON registry_cache
BEGIN
    INSERT INTO registry_fts(rowid, name, description, category)
    VALUES (new.rowid, new.name, new.description, new.category);
END;

CREATE TRIGGER registry_cache_ad AFTER DELETE ON registry_cache
BEGIN
    INSERT INTO registry_fts(registry_fts, rowid, name, description, category)
    VALUES ('delete', old.rowid, old.name, old.description, old.category);
END;

CREATE TRIGGER registry_cache_au AFTER UPDATE ON registry_cache
BEGIN
    INSERT INTO registry_fts(registry_fts, rowid, name, description, category)
    VALUES ('delete', old.rowid, old.name, old.description, old.category);
    INSERT INTO registry_fts(rowid, name, description, category)
    VALUES (new.rowid, new.name, new.description, new.category);
END;

CREATE TABLE smithery_cache (
    qualified_name TEXT NOT NULL PRIMARY KEY,
    display_name   TEXT NOT NULL DEFAULT '',
    description    TEXT NOT NULL DEFAULT '',
    icon_url       TEXT NOT NULL DEFAULT '',
    use_count      INTEGER NOT NULL DEFAULT 0,
    verified       INTEGER NOT NULL DEFAULT 0,
    cached_at      TEXT NOT NULL DEFAULT (datetime('now'))
) STRICT;

CREATE TABLE tool_integrity (
    id                  TEXT NOT NULL PRIMARY KEY,
    server_id           TEXT NOT NULL REFERENCES servers(id) ON DELETE CASCADE,
    tool_name           TEXT NOT NULL,
    hash                TEXT NOT NULL,
    prev_hash           TEXT,
    prev_description    TEXT,
    prev_schema         TEXT,
    current_description TEXT NOT NULL DEFAULT '',
    current_schema      TEXT NOT NULL DEFAULT '',
    status              TEXT NOT NULL DEFAULT 'pending' CHECK (status IN ('approved', 'pending', 'changed', 'rejected')),
    approved_at         TEXT,
    updated_at          TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ', 'now')),
    UNIQUE (server_id, tool_name)
);

CREATE INDEX idx_tool_integrity_server ON tool_integrity(server_id);
CREATE INDEX idx_tool_integrity_status ON tool_integrity(server_id, status);

CREATE TABLE pending_approvals (
    ref        TEXT PRIMARY KEY,
    server_id  TEXT NOT NULL,
    tool_name  TEXT NOT NULL,
    arguments  TEXT,
    ruleset_id TEXT NOT NULL DEFAULT '',
    client_id  TEXT NOT NULL DEFAULT '',
    status     TEXT NOT NULL DEFAULT 'pending',
    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ', 'now')),
    expires_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ', 'now', '+5 minutes')),
    decided_at TEXT,
    event_type TEXT NOT NULL DEFAULT 'outbound_call' CHECK (event_type IN ('outbound_call', 'inbound_tool_change', 'scanner_detection'))
);

CREATE TABLE tool_schema_cache (
    id          TEXT NOT NULL PRIMARY KEY,
    server_id   TEXT NOT NULL UNIQUE,
    schema_hash TEXT NOT NULL,
    full_json   TEXT NOT NULL,
    tool_count  INTEGER NOT NULL,
    cached_at   TEXT NOT NULL DEFAULT (datetime('now')),
    expires_at  TEXT NOT NULL
) STRICT;

CREATE TABLE response_overflow (
    id              TEXT NOT NULL PRIMARY KEY,
    server_id       TEXT NOT NULL,
    tool_name       TEXT NOT NULL,
    full_json       TEXT NOT NULL,
    page_size_bytes INTEGER NOT NULL,
    created_at      TEXT NOT NULL DEFAULT (datetime('now'))
) STRICT;

CREATE INDEX idx_response_overflow_server_created ON response_overflow(server_id, created_at);

CREATE TABLE tool_result_cache (
    id          TEXT NOT NULL PRIMARY KEY,
    server_id   TEXT NOT NULL,
    cache_key   TEXT NOT NULL UNIQUE,
    result_json TEXT NOT NULL,
    created_at  TEXT NOT NULL DEFAULT (datetime('now')),
    expires_at  TEXT NOT NULL
) STRICT;

CREATE INDEX idx_tool_result_cache_server ON tool_result_cache(server_id, expires_at);

CREATE TABLE token_usage_buckets (
    id                 TEXT PRIMARY KEY,
    server_id          TEXT NOT NULL,
    bucket             TEXT NOT NULL,
    bucket_type        TEXT NOT NULL CHECK (bucket_type IN ('hourly', 'daily', 'monthly')),
    tokens_routed      INTEGER NOT NULL DEFAULT 0,
    tokens_saved       INTEGER NOT NULL DEFAULT 0,
    tool_calls         INTEGER NOT NULL DEFAULT 0,
    save_schema_cache  INTEGER NOT NULL DEFAULT 0,
    save_session_dedup INTEGER NOT NULL DEFAULT 0,
    save_lazy_load     INTEGER NOT NULL DEFAULT 0,
    save_null_strip    INTEGER NOT NULL DEFAULT 0,
    save_toon          INTEGER NOT NULL DEFAULT 0,
    save_result_cache  INTEGER NOT NULL DEFAULT 0,
    save_budget_trunc  INTEGER NOT NULL DEFAULT 0,
    save_desc_limit    INTEGER NOT NULL DEFAULT 0,
    created_at         TEXT NOT NULL DEFAULT (datetime('now')),
    UNIQUE (server_id, bucket, bucket_type)
);

CREATE INDEX idx_usage_buckets_server_type ON token_usage_buckets(server_id, bucket_type, bucket);

CREATE TABLE model_cost_config (
    client_name       TEXT PRIMARY KEY,
    model_id          TEXT NOT NULL DEFAULT '',
    input_cost_per_m  REAL NOT NULL DEFAULT 3.0,
    output_cost_per_m REAL NOT NULL DEFAULT 15.0,
    updated_at        TEXT NOT NULL DEFAULT (datetime('now'))
);

CREATE TABLE team_tokens (
    org_subdomain           TEXT PRIMARY KEY,
    jwt                     TEXT NOT NULL,
    role                    TEXT NOT NULL DEFAULT '',
    plan                    TEXT NOT NULL DEFAULT '',
    member_count            INTEGER NOT NULL DEFAULT 0,
    display_name            TEXT NOT NULL DEFAULT '',
    email                   TEXT NOT NULL DEFAULT '',
    whitelist_enforcement   INTEGER NOT NULL DEFAULT 0,
    ruleset_override_policy TEXT NOT NULL DEFAULT 'permissive',
    added_at                TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ', 'now'))
);

CREATE TABLE team_rulesets_cache (
    id                TEXT NOT NULL PRIMARY KEY,
    org_subdomain     TEXT NOT NULL,
    ruleset_id        TEXT NOT NULL,
    ruleset_name      TEXT NOT NULL,
    version           INTEGER NOT NULL DEFAULT 0,
    overrides_json    TEXT NOT NULL DEFAULT '[]',
    version_policy    TEXT NOT NULL DEFAULT 'flexible',
    status            TEXT NOT NULL DEFAULT 'published',
    locked            INTEGER NOT NULL DEFAULT 0,
    published_version TEXT NOT NULL DEFAULT '',
    synced_at         TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ', 'now')),
    UNIQUE (org_subdomain, ruleset_id)
);

CREATE INDEX idx_team_rulesets_cache_org ON team_rulesets_cache(org_subdomain);

CREATE TABLE member_ruleset_assignments (
    org_subdomain TEXT NOT NULL,
    member_email  TEXT NOT NULL,
    ruleset_id    TEXT NOT NULL,
    assigned_at   TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ', 'now')),
    PRIMARY KEY (org_subdomain, member_email, ruleset_id)
);

CREATE TABLE team_catalog_cache (
    id              TEXT NOT NULL PRIMARY KEY,
    org_subdomain   TEXT NOT NULL,
    server_id       TEXT NOT NULL,
    name            TEXT NOT NULL DEFAULT '',
    transport       TEXT NOT NULL DEFAULT 'stdio',
    oauth_type      TEXT NOT NULL DEFAULT 'none' CHECK (oauth_type IN ('none', 'service', 'personal')),
    version         INTEGER NOT NULL DEFAULT 0,
    install_command TEXT,
    github_url      TEXT,
    description     TEXT,
    synced_at       TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ', 'now')),
    UNIQUE (org_subdomain, server_id)
);

CREATE INDEX idx_team_catalog_cache_org ON team_catalog_cache(org_subdomain);

CREATE TABLE zaza_token_cache (
    id               TEXT NOT NULL PRIMARY KEY,
    org_subdomain    TEXT NOT NULL,
    member_email     TEXT NOT NULL,
    ruleset_id       TEXT NOT NULL,
    zaza_token       TEXT NOT NULL,
    expires_at       TEXT NOT NULL,
    jwks_fingerprint TEXT NOT NULL DEFAULT '',
    cached_at        TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ', 'now')),
    UNIQUE (org_subdomain, member_email, ruleset_id)
);

CREATE INDEX idx_zaza_token_cache_org ON zaza_token_cache(org_subdomain);

CREATE TABLE guard_clients (
    client_id     TEXT PRIMARY KEY,
    client_name   TEXT NOT NULL DEFAULT '',
    redirect_uris TEXT NOT NULL DEFAULT '[]',
    sub           TEXT NOT NULL DEFAULT '',
    iss           TEXT NOT NULL DEFAULT '',
    ruleset_id    TEXT NOT NULL DEFAULT '',
    created_at    TEXT NOT NULL DEFAULT (datetime('now'))
);

CREATE UNIQUE INDEX idx_guard_clients_sub_iss ON guard_clients(sub, iss) WHERE sub != '' AND iss != '';

CREATE TABLE guard_auth_codes (
    code                  TEXT PRIMARY KEY,
    client_id             TEXT NOT NULL REFERENCES guard_clients(client_id) ON DELETE CASCADE,
    redirect_uri          TEXT NOT NULL,
    code_challenge        TEXT NOT NULL,
    subject               TEXT NOT NULL DEFAULT '',
    email                 TEXT NOT NULL DEFAULT '',
    authorization_details TEXT,
    expires_at            TEXT NOT NULL,
    used                  INTEGER NOT NULL DEFAULT 0
);

CREATE INDEX idx_guard_auth_codes_expiry ON guard_auth_codes(expires_at);

CREATE TABLE guard_refresh_tokens (
    token_hash TEXT PRIMARY KEY,
    client_id  TEXT NOT NULL,
    subject    TEXT NOT NULL DEFAULT '',
    email      TEXT NOT NULL DEFAULT '',
    expires_at TEXT NOT NULL,
    created_at TEXT NOT NULL DEFAULT (datetime('now'))
);

CREATE INDEX idx_guard_refresh_tokens_expiry ON guard_refresh_tokens(expires_at);

CREATE TABLE guard_oidc_providers (
    id                TEXT PRIMARY KEY,
    provider_type     TEXT NOT NULL CHECK (provider_type IN ('github', 'google', 'oidc')),
    issuer_url        TEXT NOT NULL DEFAULT '',
    client_id         TEXT NOT NULL,
    client_secret_ref TEXT NOT NULL DEFAULT '',
    scopes            TEXT NOT NULL DEFAULT '["openid","email","profile"]',
    enabled           INTEGER NOT NULL DEFAULT 1,
    created_at        TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at        TEXT NOT NULL DEFAULT (datetime('now'))
);

CREATE TABLE guard_identity_rules (
    id         TEXT PRIMARY KEY,
    claim_key  TEXT NOT NULL,
    operator   TEXT NOT NULL CHECK (operator IN ('equals', 'contains', 'ends_with', 'starts_with')),
    value      TEXT NOT NULL,
    ruleset_id TEXT NOT NULL REFERENCES rulesets(id) ON DELETE CASCADE,
    priority   INTEGER NOT NULL DEFAULT 100,
    enabled    INTEGER NOT NULL DEFAULT 1,
    created_at TEXT NOT NULL DEFAULT (datetime('now'))
);

CREATE INDEX idx_guard_identity_rules_priority ON guard_identity_rules(priority);

CREATE TABLE guard_access_requests (
    id                  TEXT PRIMARY KEY,
    requester_sub       TEXT NOT NULL DEFAULT '',
    requester_iss       TEXT NOT NULL DEFAULT '',
    requester_email     TEXT NOT NULL DEFAULT '',
    requested_tools     TEXT NOT NULL DEFAULT '[]',
    message             TEXT NOT NULL DEFAULT '',
    status              TEXT NOT NULL DEFAULT 'pending' CHECK (status IN ('pending', 'approved', 'denied')),
    decided_by          TEXT NOT NULL DEFAULT '',
    decided_at          TEXT,
    approved_ruleset_id TEXT,
    created_at          TEXT NOT NULL DEFAULT (datetime('now'))
);

CREATE INDEX idx_guard_access_requests_status ON guard_access_requests(status);
CREATE INDEX idx_guard_access_requests_sub ON guard_access_requests(requester_sub);

CREATE TABLE guard_config (
    id                      TEXT PRIMARY KEY,
    server_id               TEXT NOT NULL REFERENCES servers(id) ON DELETE CASCADE,
    upstream_url            TEXT NOT NULL,
    listen_port             INTEGER NOT NULL DEFAULT 8766,
    rate_req_per_min        INTEGER NOT NULL DEFAULT 100,
    rate_burst              INTEGER NOT NULL DEFAULT 20,
    ip_rules_json           TEXT NOT NULL DEFAULT '{"allow":[],"deny":[]}',
    min_accountability_tier INTEGER NOT NULL DEFAULT 0,
    default_ruleset_id      TEXT NOT NULL DEFAULT '',
    updated_at              TEXT NOT NULL DEFAULT (datetime('now'))
);

CREATE INDEX idx_guard_config_server ON guard_config(server_id);

CREATE TABLE zaza_receipts (
    receipt_id        TEXT PRIMARY KEY,
    session_id        TEXT NOT NULL,
    prev_hash         TEXT NOT NULL,
    timestamp         TEXT NOT NULL,
    caller            TEXT NOT NULL DEFAULT '',
    caller_tier       TEXT NOT NULL DEFAULT '',
    agent_depth       INTEGER NOT NULL DEFAULT 0,
    tool              TEXT NOT NULL,
    arguments_hash    TEXT NOT NULL,
    decision          TEXT NOT NULL CHECK (decision IN ('allowed', 'denied', 'approved', 'rejected', 'timeout_denied', 'session_approved', 'approval_pending')),
    decided_by        TEXT NOT NULL DEFAULT '',
    decided_at        TEXT,
    approval_token_id TEXT,
    signature         TEXT NOT NULL DEFAULT '',
    created_at        TEXT NOT NULL DEFAULT (datetime('now'))
);

CREATE INDEX idx_zaza_receipts_session ON zaza_receipts(session_id);

CREATE TABLE exec_sessions (
    id            TEXT PRIMARY KEY,
    profile       TEXT NOT NULL,
    project_root  TEXT NOT NULL,
    ruleset_id    TEXT,
    registered_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),
    ended_at      TEXT
) STRICT;

CREATE TABLE llm_calls (
    id                TEXT PRIMARY KEY,
    request_id        TEXT NOT NULL,
    provider          TEXT NOT NULL CHECK (provider IN ('anthropic', 'openai', 'gemini')),
    model             TEXT NOT NULL DEFAULT '',
    messages_json     TEXT NOT NULL DEFAULT '[]',
    response_json     TEXT NOT NULL DEFAULT '{}',
    tool_use_ids_json TEXT NOT NULL DEFAULT '[]',
    exec_session_id   TEXT,
    created_at        TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now'))
) STRICT;

CREATE INDEX idx_llm_calls_exec_session ON llm_calls(exec_session_id);
CREATE INDEX idx_llm_calls_created_at ON llm_calls(created_at);

CREATE TABLE native_tool_command_filters (
    id         TEXT NOT NULL PRIMARY KEY,
    ruleset_id TEXT NOT NULL,
    command    TEXT NOT NULL,
    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ', 'now')),
    FOREIGN KEY (ruleset_id) REFERENCES rulesets(id) ON DELETE CASCADE,
    UNIQUE (ruleset_id, command)
);

CREATE TABLE native_tool_path_filters (
    id         TEXT NOT NULL PRIMARY KEY,
    ruleset_id TEXT NOT NULL,
    path       TEXT NOT NULL,
    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ', 'now')),
    FOREIGN KEY (ruleset_id) REFERENCES rulesets(id) ON DELETE CASCADE,
    UNIQUE (ruleset_id, path)
);

CREATE TABLE folder_groups (
    folder_path  TEXT NOT NULL PRIMARY KEY,
    display_name TEXT NOT NULL,
    created_at   TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ', 'now'))
);

-- Seed rows.

INSERT OR IGNORE INTO rulesets (id, name, is_default, source)
VALUES ('00000000-0000-0000-0000-000000000000', 'default', 1, 'local');

INSERT OR IGNORE INTO servers (id, name, client, config_path, transport, conn_status, route_status)
VALUES ('corvendal', 'Corvendal Control Plane', '', '', 'stdio', 'healthy', 'proxied');

INSERT OR IGNORE INTO rulesets (id, name, is_default, source)
VALUES ('corvendal-default', 'Corvendal Default', 0, 'preset');

INSERT OR IGNORE INTO ruleset_tool_overrides (id, ruleset_id, server_id, tool_name, mode)
SELECT lower(hex(randomblob(16))), '00000000-0000-0000-0000-000000000000', 'corvendal', column1, 'disabled'
FROM (VALUES
    ('list_rulesets'), ('get_tool_state'), ('list_servers'), ('list_pending_approvals'),
    ('get_audit_log'), ('get_gateway_status'), ('get_vault_status'), ('run_doctor'),
    ('approve_call'), ('deny_call'), ('set_tool_state'), ('bulk_set_tool_state'),
    ('always_allow_tool'), ('add_server'), ('create_ruleset'), ('apply_ruleset'),
    ('revoke_oauth_token'));

INSERT OR IGNORE INTO ruleset_tool_overrides (id, ruleset_id, server_id, tool_name, mode)
SELECT lower(hex(randomblob(16))), 'corvendal-default', 'corvendal', column1, 'disabled'
FROM (VALUES
    ('list_rulesets'), ('get_tool_state'), ('list_servers'), ('list_pending_approvals'),
    ('get_audit_log'), ('get_gateway_status'), ('get_vault_status'), ('run_doctor'),
    ('approve_call'), ('deny_call'), ('set_tool_state'), ('bulk_set_tool_state'),
    ('always_allow_tool'), ('add_server'), ('create_ruleset'), ('apply_ruleset'),
    ('revoke_oauth_token'));

INSERT OR IGNORE INTO settings (key, value) VALUES ('allow_ai_management', '0');
