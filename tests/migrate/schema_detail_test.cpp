// The shape of the store-part-2 tables as a fresh migration leaves them: columns with their
// types, NOT NULL, defaults and keys, STRICT, foreign keys with their ON DELETE rules, unique
// constraints and named indexes; and the full-text index with the triggers that keep it in step.
// The table, index and trigger counts are checked in migrate_test.cpp.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "db/typed.hpp"
#include "migrate/migrate.hpp"
#include "support/store.hpp"

namespace corvd::migrate {
namespace {

// One table's shape, flattened to strings so that a failed comparison prints both sides in full.
// The expected values in kShapes and the values Shape() reads from the database share this
// notation, so spacing, separators and order must agree to the character; changing the notation
// means changing both.
struct TableShape {
  std::string table;
  bool strict;
  // Columns stand in declaration order. A default is the SQL text of its expression, quotes
  // included: ='draft' is a string, =0 a number and ='' an empty string. PK marks each member of a
  // composite key.
  std::string columns;      // "name TYPE [NN] [=default] [PK]; ..."
  // Only the ON DELETE rule is recorded, so a change to an ON UPDATE rule would not show here.
  std::string foreignKeys;  // "column->table.column ON_DELETE, ...", sorted
  // WHERE says only that the index is partial, not what its condition is. The columns inside the
  // brackets keep their index order, while the entries themselves are sorted.
  std::string indexes;      // "name [UNIQUE] [WHERE](columns)" and "UNIQUE(columns)", sorted
};

// The order of the entries does not matter, as each is compared alone, but the columns inside one
// follow the table's declaration. The long literals are split at arbitrary points and joined by
// the compiler, so a space at the end of a fragment counts. A key such as "ref TEXT PK" has no NN
// because SQLite lets a non-INTEGER primary key of an ordinary rowid table be NULL unless NOT NULL
// is declared.
const TableShape kShapes[] = {
    {"audit_log", true,
     "id TEXT NN PK; server_id TEXT NN; tool_name TEXT NN; arguments TEXT; decision TEXT NN; deny_reason TEXT; "
     "access_mode TEXT NN; session_id TEXT; agent_pwd TEXT; org_subdomain TEXT; scanner_action TEXT; "
     "sensitive_patterns TEXT; direction TEXT NN ='outbound'; exec_session_id TEXT; llm_tool_use_id TEXT; "
     "correlation_mismatch INTEGER NN =0; prev_hash TEXT NN ='sha256:GENESIS'; zaza_token TEXT; created_at TEXT NN "
     "=strftime('%Y-%m-%dT%H:%M:%fZ', 'now')",
     "",
     "idx_audit_created_at(created_at,server_id,decision,scanner_action), idx_audit_decision(decision), "
     "idx_audit_scanner_time WHERE(scanner_action,created_at), idx_audit_server_time(server_id,created_at)"},
    {"project_paths", true,
     "id TEXT NN PK; path TEXT NN; ruleset_id TEXT NN; status TEXT NN ='draft'; last_seen_at TEXT NN =datetime('now'); "
     "created_at TEXT NN =datetime('now'); detected_by_client TEXT; detected_by_server_id TEXT",
     "ruleset_id->rulesets.id RESTRICT", "UNIQUE(path), idx_pp_path(path)"},
    {"project_rulesets", true,
     "id TEXT NN PK; project_path_id TEXT NN; ruleset_id TEXT NN; is_default INTEGER NN =0; added_at TEXT NN "
     "=datetime('now')",
     "project_path_id->project_paths.id CASCADE, ruleset_id->rulesets.id CASCADE",
     "idx_pp_default(project_path_id,is_default), idx_pp_profile_unique UNIQUE(project_path_id,ruleset_id)"},
    {"project_ruleset_bindings", false,
     "id TEXT NN PK; path TEXT NN; ruleset_id TEXT NN; ruleset_name TEXT NN =''; required INTEGER NN =0; "
     "ruleset_version TEXT; version_policy TEXT NN ='flexible'; loaded_at TEXT NN =strftime('%Y-%m-%dT%H:%M:%SZ', "
     "'now')",
     "ruleset_id->rulesets.id CASCADE", "UNIQUE(path)"},
    {"registry_cache", true,
     "id TEXT NN PK; name TEXT NN; description TEXT NN =''; version TEXT NN; is_latest INTEGER NN =1; published_at "
     "TEXT; updated_at_reg TEXT; packages_json TEXT; icon_url TEXT NN =''; use_count INTEGER NN =0; source_url TEXT NN "
     "=''; remotes_json TEXT NN =''; env_vars_json TEXT NN =''; visitors_week INTEGER NN =0; visitors_4week INTEGER NN "
     "=0; visitors_total INTEGER NN =0; is_official INTEGER NN =0; category TEXT NN =''; cached_at TEXT NN "
     "=datetime('now')",
     "", ""},
    {"smithery_cache", true,
     "qualified_name TEXT NN PK; display_name TEXT NN =''; description TEXT NN =''; icon_url TEXT NN =''; use_count "
     "INTEGER NN =0; verified INTEGER NN =0; cached_at TEXT NN =datetime('now')",
     "", ""},
    {"tool_integrity", false,
     "id TEXT NN PK; server_id TEXT NN; tool_name TEXT NN; hash TEXT NN; prev_hash TEXT; prev_description TEXT; "
     "prev_schema TEXT; current_description TEXT NN =''; current_schema TEXT NN =''; status TEXT NN ='pending'; "
     "approved_at TEXT; updated_at TEXT NN =strftime('%Y-%m-%dT%H:%M:%SZ', 'now')",
     "server_id->servers.id CASCADE",
     "UNIQUE(server_id,tool_name), idx_tool_integrity_server(server_id), idx_tool_integrity_status(server_id,status)"},
    {"pending_approvals", false,
     "ref TEXT PK; server_id TEXT NN; tool_name TEXT NN; arguments TEXT; ruleset_id TEXT NN =''; client_id TEXT NN "
     "=''; status TEXT NN ='pending'; created_at TEXT NN =strftime('%Y-%m-%dT%H:%M:%SZ', 'now'); expires_at TEXT NN "
     "=strftime('%Y-%m-%dT%H:%M:%SZ', 'now', '+5 minutes'); decided_at TEXT; event_type TEXT NN ='outbound_call'",
     "", ""},
    {"tool_schema_cache", true,
     "id TEXT NN PK; server_id TEXT NN; schema_hash TEXT NN; full_json TEXT NN; tool_count INTEGER NN; cached_at TEXT "
     "NN =datetime('now'); expires_at TEXT NN",
     "", "UNIQUE(server_id)"},
    {"response_overflow", true,
     "id TEXT NN PK; server_id TEXT NN; tool_name TEXT NN; full_json TEXT NN; page_size_bytes INTEGER NN; created_at "
     "TEXT NN =datetime('now')",
     "", "idx_response_overflow_server_created(server_id,created_at)"},
    {"tool_result_cache", true,
     "id TEXT NN PK; server_id TEXT NN; cache_key TEXT NN; result_json TEXT NN; created_at TEXT NN =datetime('now'); "
     "expires_at TEXT NN",
     "", "UNIQUE(cache_key), idx_tool_result_cache_server(server_id,expires_at)"},
    {"token_usage_buckets", false,
     "id TEXT PK; server_id TEXT NN; bucket TEXT NN; bucket_type TEXT NN; tokens_routed INTEGER NN =0; tokens_saved "
     "INTEGER NN =0; tool_calls INTEGER NN =0; save_schema_cache INTEGER NN =0; save_session_dedup INTEGER NN =0; "
     "save_lazy_load INTEGER NN =0; save_null_strip INTEGER NN =0; save_toon INTEGER NN =0; save_result_cache INTEGER "
     "NN =0; save_budget_trunc INTEGER NN =0; save_desc_limit INTEGER NN =0; created_at TEXT NN =datetime('now')",
     "", "UNIQUE(server_id,bucket,bucket_type), idx_usage_buckets_server_type(server_id,bucket_type,bucket)"},
    {"model_cost_config", false,
     "client_name TEXT PK; model_id TEXT NN =''; input_cost_per_m REAL NN =3.0; output_cost_per_m REAL NN =15.0; "
     "updated_at TEXT NN =datetime('now')",
     "", ""},
    {"team_tokens", false,
     "org_subdomain TEXT PK; jwt TEXT NN; role TEXT NN =''; plan TEXT NN =''; member_count INTEGER NN =0; display_name "
     "TEXT NN =''; email TEXT NN =''; whitelist_enforcement INTEGER NN =0; ruleset_override_policy TEXT NN "
     "='permissive'; added_at TEXT NN =strftime('%Y-%m-%dT%H:%M:%SZ', 'now')",
     "", ""},
    {"team_rulesets_cache", false,
     "id TEXT NN PK; org_subdomain TEXT NN; ruleset_id TEXT NN; ruleset_name TEXT NN; version INTEGER NN =0; "
     "overrides_json TEXT NN ='[]'; version_policy TEXT NN ='flexible'; status TEXT NN ='published'; locked INTEGER NN "
     "=0; published_version TEXT NN =''; synced_at TEXT NN =strftime('%Y-%m-%dT%H:%M:%SZ', 'now')",
     "", "UNIQUE(org_subdomain,ruleset_id), idx_team_rulesets_cache_org(org_subdomain)"},
    {"member_ruleset_assignments", false,
     "org_subdomain TEXT NN PK; member_email TEXT NN PK; ruleset_id TEXT NN PK; assigned_at TEXT NN "
     "=strftime('%Y-%m-%dT%H:%M:%SZ', 'now')",
     "", ""},
    {"team_catalog_cache", false,
     "id TEXT NN PK; org_subdomain TEXT NN; server_id TEXT NN; name TEXT NN =''; transport TEXT NN ='stdio'; "
     "oauth_type TEXT NN ='none'; version INTEGER NN =0; install_command TEXT; github_url TEXT; description TEXT; "
     "synced_at TEXT NN =strftime('%Y-%m-%dT%H:%M:%SZ', 'now')",
     "", "UNIQUE(org_subdomain,server_id), idx_team_catalog_cache_org(org_subdomain)"},
    {"zaza_token_cache", false,
     "id TEXT NN PK; org_subdomain TEXT NN; member_email TEXT NN; ruleset_id TEXT NN; zaza_token TEXT NN; expires_at "
     "TEXT NN; jwks_fingerprint TEXT NN =''; cached_at TEXT NN =strftime('%Y-%m-%dT%H:%M:%SZ', 'now')",
     "", "UNIQUE(org_subdomain,member_email,ruleset_id), idx_zaza_token_cache_org(org_subdomain)"},
    {"guard_clients", false,
     "client_id TEXT PK; client_name TEXT NN =''; redirect_uris TEXT NN ='[]'; sub TEXT NN =''; iss TEXT NN =''; "
     "ruleset_id TEXT NN =''; created_at TEXT NN =datetime('now')",
     "", "idx_guard_clients_sub_iss UNIQUE WHERE(sub,iss)"},
    {"guard_auth_codes", false,
     "code TEXT PK; client_id TEXT NN; redirect_uri TEXT NN; code_challenge TEXT NN; subject TEXT NN =''; email TEXT "
     "NN =''; authorization_details TEXT; expires_at TEXT NN; used INTEGER NN =0; idp_iss TEXT NN =''; ruleset_id TEXT "
     "NN "
     "=''",
     "client_id->guard_clients.client_id CASCADE", "idx_guard_auth_codes_expiry(expires_at)"},
    {"guard_refresh_tokens", false,
     "token_hash TEXT PK; client_id TEXT NN; subject TEXT NN =''; email TEXT NN =''; expires_at TEXT NN; created_at "
     "TEXT NN =datetime('now'); idp_iss TEXT NN =''; ruleset_id TEXT NN =''",
     "", "idx_guard_refresh_tokens_expiry(expires_at)"},
    {"guard_oidc_providers", false,
     "id TEXT PK; provider_type TEXT NN; issuer_url TEXT NN =''; client_id TEXT NN; client_secret_ref TEXT NN =''; "
     "scopes TEXT NN ='[\"openid\",\"email\",\"profile\"]'; enabled INTEGER NN =1; created_at TEXT NN "
     "=datetime('now'); updated_at TEXT NN =datetime('now')",
     "", ""},
    {"guard_identity_rules", false,
     "id TEXT PK; claim_key TEXT NN; operator TEXT NN; value TEXT NN; ruleset_id TEXT NN; priority INTEGER NN =100; "
     "enabled INTEGER NN =1; created_at TEXT NN =datetime('now')",
     "ruleset_id->rulesets.id CASCADE", "idx_guard_identity_rules_priority(priority)"},
    {"guard_access_requests", false,
     "id TEXT PK; requester_sub TEXT NN =''; requester_iss TEXT NN =''; requester_email TEXT NN =''; requested_tools "
     "TEXT NN ='[]'; message TEXT NN =''; status TEXT NN ='pending'; decided_by TEXT NN =''; decided_at TEXT; "
     "approved_ruleset_id TEXT; created_at TEXT NN =datetime('now')",
     "", "idx_guard_access_requests_status(status), idx_guard_access_requests_sub(requester_sub)"},
    {"guard_config", false,
     "id TEXT PK; server_id TEXT NN; upstream_url TEXT NN; listen_port INTEGER NN =8766; rate_req_per_min INTEGER NN "
     "=100; rate_burst INTEGER NN =20; ip_rules_json TEXT NN ='{\"allow\":[],\"deny\":[]}'; min_accountability_tier "
     "INTEGER NN =0; default_ruleset_id TEXT NN =''; updated_at TEXT NN =datetime('now')",
     "server_id->servers.id CASCADE", "idx_guard_config_server(server_id)"},
    {"zaza_receipts", false,
     "receipt_id TEXT PK; session_id TEXT NN; prev_hash TEXT NN; timestamp TEXT NN; caller TEXT NN =''; caller_tier "
     "TEXT NN =''; agent_depth INTEGER NN =0; tool TEXT NN; arguments_hash TEXT NN; decision TEXT NN; decided_by TEXT "
     "NN =''; decided_at TEXT; approval_token_id TEXT; signature TEXT NN =''; created_at TEXT NN =datetime('now')",
     "", "idx_zaza_receipts_session(session_id)"},
    {"exec_sessions", true,
     "id TEXT NN PK; profile TEXT NN; project_root TEXT NN; ruleset_id TEXT; registered_at TEXT NN "
     "=strftime('%Y-%m-%dT%H:%M:%fZ', 'now'); ended_at TEXT",
     "", ""},
    {"llm_calls", true,
     "id TEXT NN PK; request_id TEXT NN; provider TEXT NN; model TEXT NN =''; messages_json TEXT NN ='[]'; "
     "response_json TEXT NN ='{}'; tool_use_ids_json TEXT NN ='[]'; exec_session_id TEXT; created_at TEXT NN "
     "=strftime('%Y-%m-%dT%H:%M:%fZ', 'now')",
     "", "idx_llm_calls_created_at(created_at), idx_llm_calls_exec_session(exec_session_id)"},
    {"folder_groups", false,
     "folder_path TEXT NN PK; display_name TEXT NN; created_at TEXT NN =strftime('%Y-%m-%dT%H:%M:%SZ', 'now')", "", ""},
};

class SchemaDetailTest : public corvd::testing::StoreTest {
 protected:
  // Runs a query with one bound argument and returns the leading columns of each row as text. The
  // query must select at least as many columns as asked for, since callers index the result
  // without checking. A failing query is recorded as a test failure and gives no rows, so the
  // caller carries on and its own comparison fails too.
  std::vector<std::vector<std::string>> Rows(std::string_view sql, std::string_view arg, int columns) {
    std::vector<std::vector<std::string>> out;
    auto rows = db::typed::Many<db::TextColumns>(db_->Write(), ctx_, sql, arg);
    EXPECT_TRUE(rows) << sql;
    if (!rows) return out;
    for (const auto& r : *rows) {
      std::vector<std::string> row;
      // NULL becomes the one-byte string "\x01", which keeps it apart from an empty string.
      // Shape() relies on this to tell a column without a default from one that has a default.
      for (int i = 0; i < columns && i < static_cast<int>(r.size()); ++i)
        row.push_back(r[static_cast<size_t>(i)].Valid ? r[static_cast<size_t>(i)].String : std::string("\x01"));
      out.push_back(std::move(row));
    }
    return out;
  }
  // The parts are taken by value, so sorting leaves the caller's list alone. With sorting, {"b",
  // "a"} and ", " give "a, b". The comparison is bytewise, which puts upper case first:
  // "UNIQUE(path)" comes before "idx_pp_path(path)".
  static std::string Join(std::vector<std::string> parts, std::string_view sep, bool sort) {
    if (sort) std::sort(parts.begin(), parts.end());
    std::string out;
    // The separator goes in once there is text before it, so an empty list gives "", the value
    // kShapes uses for a table without foreign keys or indexes.
    for (const auto& p : parts) out += (out.empty() ? "" : std::string(sep)) + p;
    return out;
  }

  TableShape Shape(const std::string& table) {
    TableShape s{table, false, "", "", ""};
    s.strict = Int("SELECT strict FROM pragma_table_list WHERE name = ?", table) == 1;
    std::vector<std::string> cols;
    // The name notnull is quoted because it is an SQLite keyword. Ordering by cid gives
    // declaration order. As an example, the row {"status", "TEXT", "1", "'draft'", "0"} becomes
    // "status TEXT NN ='draft'".
    for (auto& r :
         Rows("SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info(?) ORDER BY cid", table, 5)) {
      std::string c = r[0] + " " + r[1];
      if (r[2] == "1") c += " NN";
      // A default of '' arrives as two quote characters and is written as =''; only a NULL
      // dflt_value, meaning no default, is left out.
      if (r[3] != "\x01") c += " =" + r[3];
      // pk is 0 outside the key and otherwise the column's position in it, counted from 1. The
      // three key columns of member_ruleset_assignments therefore give three non-zero values, and
      // all of them are marked.
      if (r[4] != "0") c += " PK";
      cols.push_back(c);
    }
    // Not sorted: a column that moved to another place in its table should fail the test.
    s.columns = Join(cols, "; ", false);
    std::vector<std::string> fks;
    // Three of these names are SQL keywords and need the quotes. A composite foreign key would
    // give one row, and so one entry, for each of its columns.
    for (auto& r : Rows("SELECT \"from\", \"table\", \"to\", on_delete FROM pragma_foreign_key_list(?)", table, 4))
      fks.push_back(r[0] + "->" + r[1] + "." + r[2] + " " + r[3]);
    s.foreignKeys = Join(fks, ", ", true);
    std::vector<std::string> idx;
    // The origin is "c" for CREATE INDEX, "u" for a UNIQUE constraint and "pk" for a primary key.
    for (auto& r : Rows("SELECT name, \"unique\", origin, partial FROM pragma_index_list(?)", table, 4)) {
      // The index behind a primary key is already expressed by the PK marks in the columns.
      if (r[2] == "pk") continue;
      std::vector<std::string> on;
      // Column order is kept here, since an index on (server_id, created_at) serves other queries
      // than one on (created_at, server_id).
      for (auto& c : Rows("SELECT name FROM pragma_index_info(?) ORDER BY seqno", r[0], 1)) on.push_back(c[0]);
      // SQLite names the index of a UNIQUE constraint itself, with a running number, so such an
      // index is shown as plain UNIQUE and its name is not pinned. The row
      // {"idx_guard_clients_sub_iss", "1", "c", "1"} becomes "idx_guard_clients_sub_iss UNIQUE
      // WHERE(sub,iss)".
      std::string label = r[2] == "c" ? r[0] + (r[1] == "1" ? " UNIQUE" : "") : "UNIQUE";
      idx.push_back(label + (r[3] == "1" ? " WHERE" : "") + "(" + Join(on, ",", false) + ")");
    }
    s.indexes = Join(idx, ", ", true);
    return s;
  }
};

// The checks are EXPECT, not ASSERT, so one run reports the differences of all listed tables. The
// table name is added to each because the compared strings do not contain it.
TEST_F(SchemaDetailTest, TablesHaveTheirColumnsKeysAndIndexes) {
  for (const auto& want : kShapes) {
    TableShape got = Shape(want.table);
    EXPECT_EQ(got.strict, want.strict) << want.table;
    EXPECT_EQ(got.columns, want.columns) << want.table;
    EXPECT_EQ(got.foreignKeys, want.foreignKeys) << want.table;
    EXPECT_EQ(got.indexes, want.indexes) << want.table;
  }
}

// The shape of guard_clients says only that this index has a condition; here the condition itself
// is pinned. It limits uniqueness to rows where both sub and iss are filled in. Both columns
// default to '', so without it a second client with neither value would be refused. The comparison
// is exact, spacing included, because sqlite_master keeps the statement's text.
TEST_F(SchemaDetailTest, PartialUniqueIndexOfGuardClients) {
  EXPECT_EQ(Text("SELECT sql FROM sqlite_master WHERE name = 'idx_guard_clients_sub_iss'"),
            "CREATE UNIQUE INDEX idx_guard_clients_sub_iss ON guard_clients(sub, iss) WHERE sub != '' AND iss != ''");
}

// Checks first the definitions of the index and the triggers, then their effect: rows are written
// only through registry_cache, and registry_fts is queried afterwards.
TEST_F(SchemaDetailTest, FullTextIndexFollowsTheCatalogueTable) {
  // External content over registry_cache, keyed by its rowid, indexing four columns: the last
  // is computed from the entry's packages.
  std::string fts = Text("SELECT sql FROM sqlite_master WHERE name = 'registry_fts'");
  // The definition is searched for the parts that matter here and not compared whole, so other
  // options of the table can change without breaking this test.
  EXPECT_NE(fts.find("USING fts5("), std::string::npos) << fts;
  // With external content, FTS5 stores the index but reads column values from registry_cache. It
  // does not notice changes to that table by itself, which is why the triggers are needed.
  EXPECT_NE(fts.find("content='registry_cache'"), std::string::npos) << fts;
  EXPECT_NE(fts.find("content_rowid='rowid'"), std::string::npos) << fts;
  EXPECT_EQ(
      Text("SELECT group_concat(name, ',') FROM (SELECT name FROM pragma_table_info('registry_fts') ORDER BY cid)"),
      "name,description,category,package_names");

  // Each trigger sits on its table and event.
  struct Trigger {
    // The field when holds only the fragment of the CREATE TRIGGER text that names timing, event
    // and table.
    std::string name, table, when;
  };
  // The three AFTER triggers must cover insert, delete and update between them, or the index would
  // drift from its table. For the two on audit_log only place and timing are checked here, not
  // what their bodies do.
  for (const auto& t : {Trigger{"registry_cache_ai", "registry_cache", "AFTER INSERT ON registry_cache"},
                        Trigger{"registry_cache_ad", "registry_cache", "AFTER DELETE ON registry_cache"},
                        Trigger{"registry_cache_au", "registry_cache", "AFTER UPDATE ON registry_cache"},
                        Trigger{"audit_log_no_update", "audit_log", "BEFORE UPDATE ON audit_log"},
                        Trigger{"audit_log_no_delete", "audit_log", "BEFORE DELETE ON audit_log"}}) {
    EXPECT_EQ(Text("SELECT tbl_name FROM sqlite_master WHERE type = 'trigger' AND name = '" + t.name + "'"), t.table);
    std::string sql = Text("SELECT sql FROM sqlite_master WHERE name = '" + t.name + "'");
    EXPECT_NE(sql.find(t.when), std::string::npos) << sql;
  }

  // Insert, update and delete through the table keep the index equal to it.
  Exec(
      "INSERT INTO registry_cache (id, name, description, version, category) VALUES ('a', 'alpha tool', 'first', '1', "
      "'x')");
  // No category is given, so the column falls back to its '' default and the trigger has to cope
  // with an empty value.
  Exec("INSERT INTO registry_cache (id, name, description, version) VALUES ('b', 'beta', 'second', '1')");
  // The old word must leave the index as the new one enters. FTS5 needs the former column values
  // to remove an entry from an external-content index, so the update trigger has to pass them on.
  Exec("UPDATE registry_cache SET name = 'gamma' WHERE id = 'b'");
  Exec("DELETE FROM registry_cache WHERE id = 'a'");
  // A package's identifier (else its name) is indexed, and follows the packages on update;
  // packages that are no JSON array index nothing.
  Exec(
      "INSERT INTO registry_cache (id, name, version, packages_json) VALUES ('c', 'C', '1', "
      "'[{\"identifier\":\"@scope/pkg-one\"},{\"name\":\"pkg-two\"}]'), ('d', 'D', '1', 'not json'), "
      "('e', 'E', '1', '{\"identifier\":\"pkg-obj\"}')");
  // Taken in array order and joined by a space: the first package gives its identifier, the second
  // has none and gives its name.
  EXPECT_EQ(Text("SELECT package_names FROM registry_cache WHERE id = 'c'"), "@scope/pkg-one pkg-two");
  // The appended bar tells an empty string from NULL: '' gives "|", while NULL would make the
  // whole expression NULL.
  EXPECT_EQ(Text("SELECT package_names || '|' FROM registry_cache WHERE id = 'd'"), "|");
  // Only packages_json changes, so this shows that the computed column is recalculated and
  // reindexed although no indexed column was named in the statement.
  Exec("UPDATE registry_cache SET packages_json = '[{\"identifier\":\"pkg-three\"}]' WHERE id = 'd'");
  // The rank value 1 makes FTS5 compare the index with the content table as well; without it, only
  // the index's own structure is checked. The statement fails on a mismatch, so it has to come
  // after all the writes above.
  Exec("INSERT INTO registry_fts(registry_fts, rank) VALUES ('integrity-check', 1)");
  // 'alpha' went with the deleted row and 'beta' was replaced by the update, so neither may be
  // found any longer.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM registry_fts WHERE registry_fts MATCH 'alpha OR beta'"), 0);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM registry_fts WHERE registry_fts MATCH 'gam*'"), 1);
  // The tokenizer splits "@scope/pkg-one" into scope, pkg and one, and the quoted phrase needs
  // them side by side in that order. Comparing rowids shows that the match is row c and not just
  // some row.
  EXPECT_EQ(Int("SELECT rowid FROM registry_fts WHERE registry_fts MATCH '\"scope pkg one\"'"),
            Int("SELECT rowid FROM registry_cache WHERE id = 'c'"));
  // Words side by side mean AND, which binds tighter than OR: (pkg AND two) OR (pkg AND three).
  // Row c meets the first half and row d, after its update, the second.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM registry_fts WHERE registry_fts MATCH 'pkg two OR pkg three'"), 2);
  // Row e holds valid JSON, but an object where an array is needed, so its "pkg-obj" must not have
  // been indexed.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM registry_fts WHERE registry_fts MATCH 'obj'"), 0);
}

// Checks the order of two statements in the script's text, without running it. registry_fts names
// registry_cache as its content table, so the dependent table has to go first.
TEST_F(SchemaDetailTest, DownScriptDropsTheFullTextIndexBeforeItsTable) {
  auto down = EmbeddedMigrations().Read("migrations/000001_initial_schema.down.sql");
  ASSERT_TRUE(down);
  auto fts = down->find("DROP TABLE IF EXISTS registry_fts;");
  auto table = down->find("DROP TABLE IF EXISTS registry_cache;");
  // Both searches must succeed before positions are compared: npos is the largest size_t, so a
  // missing registry_cache statement would otherwise pass the comparison below.
  ASSERT_NE(fts, std::string::npos);
  ASSERT_NE(table, std::string::npos);
  EXPECT_LT(fts, table);
}

}  // namespace
}  // namespace corvd::migrate
