/*
 * Runs migrations on real SQLite files and reads back what they leave: the tables, the seeded rows
 * and the one bookkeeping row in schema_migrations. MigrateTest begins with a store that is
 * already migrated and undoes or repeats single scripts by hand, which leaves the version row as
 * it was. RunnerTest begins with an empty store, puts it by SQL into a legacy, dirty or newer
 * state, and then calls RunMigrations, or RunMigrationsFrom with a small set of scripts. Adding a
 * migration means raising the expected version 73 and extending the lists and counts here.
 */
#include "migrate/migrate.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <vector>

#include "db/typed.hpp"
#include "migrate/script_effects.hpp"
#include "migrate/source.hpp"
#include "support/store.hpp"

namespace corvd::migrate {
namespace {

using corvd::testing::MakeTempDir;

// In order of creation, because the test compares the order too: a table made by a new migration
// belongs at the end. The bookkeeping table and the full-text tables are left out here and by the
// query that is compared with it.
const std::vector<std::string> kTables = {"settings",
                                          "schema_info",
                                          "token_optimizer_policies",
                                          "rulesets",
                                          "servers",
                                          "tools",
                                          "audit_log",
                                          "vaults",
                                          "secrets",
                                          "oauth_tokens",
                                          "ruleset_server_modes",
                                          "client_default_rulesets",
                                          "ruleset_tool_overrides",
                                          "client_state",
                                          "client_config_overrides",
                                          "credential_bindings",
                                          "project_paths",
                                          "project_rulesets",
                                          "project_ruleset_bindings",
                                          "registry_cache",
                                          "smithery_cache",
                                          "tool_integrity",
                                          "pending_approvals",
                                          "tool_schema_cache",
                                          "response_overflow",
                                          "tool_result_cache",
                                          "token_usage_buckets",
                                          "model_cost_config",
                                          "team_tokens",
                                          "team_rulesets_cache",
                                          "member_ruleset_assignments",
                                          "team_catalog_cache",
                                          "zaza_token_cache",
                                          "guard_clients",
                                          "guard_auth_codes",
                                          "guard_refresh_tokens",
                                          "guard_oidc_providers",
                                          "guard_identity_rules",
                                          "guard_access_requests",
                                          "guard_config",
                                          "zaza_receipts",
                                          "exec_sessions",
                                          "llm_calls",
                                          "native_tool_command_filters",
                                          "native_tool_path_filters",
                                          "folder_groups",
                                          "client_entries",
                                          "injected_entries",
                                          "committed_file_batches",
                                          "synced_entries"};

// Compared as a set, so the order is free. Indexes that SQLite makes by itself for keys and UNIQUE
// columns do not belong here, nor does version_unique, which is checked on its own.
const std::vector<std::string> kIndexes = {"idx_servers_client",
                                           "idx_tools_server_id",
                                           "idx_tools_classification",
                                           "idx_audit_server_time",
                                           "idx_audit_decision",
                                           "idx_secrets_name",
                                           "idx_oauth_tokens_server_id",
                                           "idx_oauth_tokens_server_name",
                                           "idx_oauth_tokens_ruleset",
                                           "idx_psm_profile",
                                           "idx_psm_server",
                                           "idx_pto_profile",
                                           "idx_pto_server",
                                           "idx_cb_server_profile_env",
                                           "idx_cb_server",
                                           "idx_cb_profile",
                                           "idx_pp_path",
                                           "idx_pp_profile_unique",
                                           "idx_pp_default",
                                           "idx_tool_integrity_server",
                                           "idx_tool_integrity_status",
                                           "idx_response_overflow_server_created",
                                           "idx_tool_result_cache_server",
                                           "idx_usage_buckets_server_type",
                                           "idx_team_rulesets_cache_org",
                                           "idx_team_catalog_cache_org",
                                           "idx_zaza_token_cache_org",
                                           "idx_guard_clients_sub_iss",
                                           "idx_guard_auth_codes_expiry",
                                           "idx_guard_refresh_tokens_expiry",
                                           "idx_guard_identity_rules_priority",
                                           "idx_guard_access_requests_status",
                                           "idx_guard_access_requests_sub",
                                           "idx_guard_config_server",
                                           "idx_zaza_receipts_session",
                                           "idx_llm_calls_exec_session",
                                           "idx_llm_calls_created_at",
                                           "idx_audit_created_at",
                                           "idx_audit_scanner_time",
                                           "idx_client_entries_server"};

// The query behind this comparison has no exclusions, so a trigger added by any migration must be
// listed.
const std::vector<std::string> kTriggers = {"audit_log_no_update", "audit_log_no_delete", "registry_cache_ai",
                                            "registry_cache_ad", "registry_cache_au"};

// In the order the rows are seeded, which SeedRows compares by rowid. The 17 names are seeded once
// for each of two rulesets, which gives the 34 rows counted in several tests.
const std::vector<std::string> kControlPlaneTools = {
    "list_rulesets",     "get_tool_state",     "list_servers",     "list_pending_approvals",
    "get_audit_log",     "get_gateway_status", "get_vault_status", "run_doctor",
    "approve_call",      "deny_call",          "set_tool_state",   "bulk_set_tool_state",
    "always_allow_tool", "add_server",         "create_ruleset",   "apply_ruleset",
    "revoke_oauth_token"};

// The id of the seeded ruleset named "default"; SeedRows finds it in the rulesets table and looks
// up its overrides by it.
constexpr std::string_view kDefaultRuleset = "00000000-0000-0000-0000-000000000000";

// Adds two readers to a store that StoreTest has already migrated; the first test checks that
// state without running anything itself.
class MigrateTest : public corvd::testing::StoreTest {
 protected:
  // Returns the single text column of a query. A failing query is recorded as a test failure and
  // gives an empty list, so a caller's loop just does nothing.
  std::vector<std::string> Names(std::string_view sql) {
    auto rows = db::typed::Many<std::string>(db_->Write(), ctx_, sql);
    EXPECT_TRUE(rows) << sql;
    return rows ? *rows : std::vector<std::string>();
  }
  // Everything the schema holds, as text: a change anywhere shows as a difference.
  std::string Snapshot() {
    std::string out;
    // The tables behind the full-text index are left out of the dump of rows; their names still
    // appear in the list at the end.
    for (auto& t :
         Names("SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE 'registry_fts%' ORDER BY name")) {
      out += t + ":";
      // A table made WITHOUT ROWID has no rowid to sort by and fails this query, so the next line
      // reads it without an order. Only a failure of both counts against the test.
      auto rows = db::typed::Many<db::TextColumns>(db_->Write(), ctx_, "SELECT * FROM " + t + " ORDER BY rowid");
      if (!rows) rows = db::typed::Many<db::TextColumns>(db_->Write(), ctx_, "SELECT * FROM " + t);
      EXPECT_TRUE(rows) << t;
      for (const auto& row : rows ? *rows : std::vector<db::TextColumns>()) {
        // A mark after every column keeps neighbours apart: "ab" and "" give "ab||", while "a" and
        // "b" give "a|b|".
        for (const auto& col : row) out += col.String + "|";
        out += ";";
      }
      out += "\n";
    }
    // Indexes and triggers have no rows in the dump above, so each object's name and type is added
    // here.
    for (auto& s : Names("SELECT name || ':' || type FROM sqlite_master ORDER BY name")) out += s + "\n";
    return out;
  }
};

TEST_F(MigrateTest, FreshFileGetsEveryTableIndexAndTrigger) {
  // The pattern 'registry_fts_%' needs at least one character after "registry_fts", so it drops
  // the tables FTS5 makes for itself but not the virtual table, which is therefore named in the
  // NOT IN list.
  auto tables = Names(
      "SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%' "
      "AND name NOT LIKE 'registry_fts_%' AND name NOT IN ('schema_migrations', 'registry_fts')");
  // The sets are compared first because their difference shows a missing or extra name even when
  // the order is off too. The size below is the count to raise with a new table.
  EXPECT_EQ(std::set<std::string>(tables.begin(), tables.end()), std::set<std::string>(kTables.begin(), kTables.end()));
  EXPECT_EQ(tables.size(), 50u);
  // sqlite_master keeps the order of creation, which is the order foreign keys need.
  EXPECT_EQ(tables, kTables);

  // registry_fts was left out of the list above, so it is checked here, along with its being a
  // virtual table built on fts5.
  EXPECT_EQ(
      Int("SELECT COUNT(*) FROM sqlite_master WHERE name='registry_fts' AND sql LIKE 'CREATE VIRTUAL TABLE%fts5%'"), 1);

  // SQLite stores no SQL text for the indexes it makes itself for PRIMARY KEY and UNIQUE, so the
  // null test leaves only those a script created.
  auto indexes =
      Names("SELECT name FROM sqlite_master WHERE type='index' AND sql IS NOT NULL AND name != 'version_unique'");
  EXPECT_EQ(std::set<std::string>(indexes.begin(), indexes.end()),
            std::set<std::string>(kIndexes.begin(), kIndexes.end()));
  EXPECT_EQ(indexes.size(), 40u);

  auto triggers = Names("SELECT name FROM sqlite_master WHERE type='trigger'");
  EXPECT_EQ(std::set<std::string>(triggers.begin(), triggers.end()),
            std::set<std::string>(kTriggers.begin(), kTriggers.end()));

  // The bookkeeping: the newest version, clean, with its unique index.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM schema_migrations"), 1);
  EXPECT_EQ(Int("SELECT version FROM schema_migrations"), 73);
  EXPECT_EQ(Int("SELECT dirty FROM schema_migrations"), 0);
  // SQLite keeps the statement's text as written, so even the missing space after the comma
  // counts. The tests below create the table by hand with this same text.
  EXPECT_EQ(Text("SELECT sql FROM sqlite_master WHERE name='schema_migrations'"),
            "CREATE TABLE schema_migrations (version uint64,dirty bool)");
  EXPECT_EQ(Int("SELECT COUNT(*) FROM sqlite_master WHERE type='index' AND name='version_unique'"), 1);
}

TEST_F(MigrateTest, SeedRows) {
  EXPECT_EQ(Text("SELECT value FROM settings WHERE key='initialized'"), "true");
  EXPECT_EQ(Text("SELECT value FROM settings WHERE key='allow_ai_management'"), "0");
  // Together with the two lines above this rules out any further seeded setting.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM settings"), 2);
  EXPECT_EQ(Text("SELECT id || '/' || version FROM schema_info"), "1/1.0.0");

  // The inner query puts the rows in order of insertion before they are joined, so the default
  // ruleset is expected first.
  EXPECT_EQ(Text("SELECT group_concat(id || '|' || name || '|' || is_default || '|' || source, ';') FROM "
                 "(SELECT * FROM rulesets ORDER BY rowid)"),
            "00000000-0000-0000-0000-000000000000|default|1|local;corvendal-default|Corvendal Default|0|preset");

  // Joining with || gives NULL as soon as one part is NULL, so a match also shows that every
  // column holds a value. The empty client, config_path and headers are what leave the "|||" and
  // the last "|".
  EXPECT_EQ(
      Text("SELECT name || '|' || client || '|' || config_path || '|' || transport || '|' || conn_status || '|' || "
           "route_status || '|' || access_mode || '|' || auth_status || '|' || activation_status || '|' || "
           "routing_mode || '|' || server_type || '|' || headers FROM servers WHERE id='corvendal'"),
      "Corvendal Control Plane|||stdio|healthy|proxied|full-access|configured|active|standard|outbound|");
  EXPECT_EQ(Int("SELECT COUNT(*) FROM servers"), 1);

  // 17 tools in two rulesets, all disabled and all belonging to the control-plane server.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM ruleset_tool_overrides WHERE mode='disabled' AND server_id='corvendal'"), 34);
  EXPECT_EQ(Int("SELECT COUNT(DISTINCT id) FROM ruleset_tool_overrides"), 34);
  // Counts the offenders: an id must have 32 characters, none of them outside 0-9 and a-f. The
  // line above adds that no two are the same.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM ruleset_tool_overrides WHERE length(id) != 32 OR id GLOB '*[^0-9a-f]*'"), 0);
  for (std::string ruleset : {std::string(kDefaultRuleset), std::string("corvendal-default")}) {
    // Sorting by rowid gives the order of seeding, so the two rulesets must agree with the list in
    // order as well as in content.
    auto tools =
        Names("SELECT tool_name FROM ruleset_tool_overrides WHERE ruleset_id='" + ruleset + "' ORDER BY rowid");
    EXPECT_EQ(tools, kControlPlaneTools) << ruleset;
  }
}

// The first run took place when the store was set up. The snapshot covers rows as well as names,
// so a seed inserted twice would show.
TEST_F(MigrateTest, SecondRunChangesNothing) {
  std::string before = Snapshot();
  ASSERT_TRUE(RunMigrations(db_->Write()));
  EXPECT_EQ(Snapshot(), before);
}

// A dirty mark is what a runner that marked the version before running its script leaves when
// it is killed in between: the script was rolled back, so it runs again and the mark is cleared.
TEST_F(MigrateTest, ADirtyMarkIsARolledBackScriptThatRunsAgain) {
  std::string before = Snapshot();
  auto source = Source::Open(EmbeddedMigrations(), "migrations");
  ASSERT_TRUE(source);
  // The last element of the map is the migration with the highest version, so the test follows
  // along when a new one is added, provided that it has a down script.
  const Migration& last = source->Migrations().rbegin()->second;
  ASSERT_TRUE(last.hasDown);
  // Takes back the newest script's work while the version row still names that version, which is
  // the state a rolled-back script leaves under a mark set beforehand.
  Exec(last.down);
  Exec("UPDATE schema_migrations SET dirty = 1");
  ASSERT_NE(Snapshot(), before);
  auto r = RunMigrations(db_->Write());
  ASSERT_TRUE(r) << r.error().Message();
  // The snapshot includes the rows of schema_migrations, so equality covers the schema, the data
  // and the cleared mark at once.
  EXPECT_EQ(Snapshot(), before);
  EXPECT_EQ(Int("SELECT version FROM schema_migrations"), static_cast<int64_t>(last.version));
  EXPECT_EQ(Int("SELECT dirty FROM schema_migrations"), 0);
}

TEST_F(MigrateTest, AuditIndexesComeAndGoWithTheirOwnVersion) {
  auto down = EmbeddedMigrations().Read("migrations/000065_audit_read_indexes.down.sql");
  ASSERT_TRUE(down);
  // Only the script runs, not the runner: the version row stays at 73 and the later migrations
  // stay applied.
  Exec(*down);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM sqlite_master WHERE name IN ('idx_audit_created_at', 'idx_audit_scanner_time')"),
            0);
  // This index on the same table belongs to another version, so the down script must not touch it.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_audit_server_time'"), 1);
  auto up = EmbeddedMigrations().Read("migrations/000065_audit_read_indexes.up.sql");
  ASSERT_TRUE(up);
  Exec(*up);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM sqlite_master WHERE name IN ('idx_audit_created_at', 'idx_audit_scanner_time')"),
            2);
}

TEST_F(MigrateTest, OriginalClientEntriesComeAndGoWithTheirOwnVersion) {
  // Version 70 replaced the table that version 69 made, so 70 has to be undone first to bring
  // original_client_entries back before 69's own scripts are tried.
  auto places = EmbeddedMigrations().Read("migrations/000070_client_entries.down.sql");
  auto down = EmbeddedMigrations().Read("migrations/000069_original_client_entries.down.sql");
  auto up = EmbeddedMigrations().Read("migrations/000069_original_client_entries.up.sql");
  ASSERT_TRUE(places);
  ASSERT_TRUE(down);
  ASSERT_TRUE(up);
  Exec(*places);
  Exec(*down);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM sqlite_master WHERE name = 'original_client_entries'"), 0);
  Exec(*up);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM sqlite_master WHERE name = 'original_client_entries'"), 1);
  // An entry goes with its server.
  Exec("INSERT INTO servers (id, name, client, config_path) VALUES ('s', 's', 'c', '/f.json')");
  Exec("INSERT INTO original_client_entries (server_id, config_path, entry) VALUES ('s', '/f.json', '{}')");
  // The entry goes through its foreign key to servers. SQLite normally enforces those only on
  // connections that turn them on, so this also depends on how the store is opened.
  Exec("DELETE FROM servers WHERE id = 's'");
  EXPECT_EQ(Int("SELECT COUNT(*) FROM original_client_entries"), 0);
}

// A store of the version before: each server's client files and the entries kept there become
// its places, its own file among them; back down, they are client pairs and kept entries again.
TEST_F(MigrateTest, ClientPairsBecomePlacesAndBack) {
  auto down = EmbeddedMigrations().Read("migrations/000070_client_entries.down.sql");
  auto up = EmbeddedMigrations().Read("migrations/000070_client_entries.up.sql");
  ASSERT_TRUE(down);
  ASSERT_TRUE(up);
  // Goes back to the tables of version 69, so that the rows below can be written in their old
  // form.
  Exec(*down);
  // Server p is routed through a shim and gets two client pairs below; server d is direct and has
  // no pair, only the client and file in its own row.
  Exec(
      "INSERT INTO servers (id, name, client, config_path, route_status) VALUES "
      "('p', 'gh', 'claude-code', '/h/.claude.json', 'shim'), ('d', 'fs', 'cursor', '/h/.cursor/mcp.json', 'direct')");
  Exec(
      "INSERT INTO server_clients (server_id, client, config_path) VALUES "
      "('p', 'claude-code', '/h/.claude.json'), ('p', 'cursor', '/h/.cursor/mcp.json')");
  // Only p's entry in the cursor file was kept, so just one of the places made later has an
  // original.
  Exec(
      "INSERT INTO original_client_entries (server_id, config_path, entry) VALUES "
      "('p', '/h/.cursor/mcp.json', '{\"command\":\"gh\"}')");
  Exec(*up);
  // Three places are expected. Server d gets one from its own row, with routed 0 as it is direct;
  // p's two pairs become two places with routed 1, and its own file, being one of the pairs, is
  // not doubled. A place without a kept entry shows "-". The seeded control-plane server, with an
  // empty config_path, gets none.
  EXPECT_EQ(Names("SELECT client || '|' || config_path || '|' || name || '|' || server_id || '|' || routed || '|' || "
                  "COALESCE(original, '-') FROM client_entries ORDER BY server_id, client"),
            (std::vector<std::string>{"cursor|/h/.cursor/mcp.json|fs|d|0|-", "claude-code|/h/.claude.json|gh|p|1|-",
                                      "cursor|/h/.cursor/mcp.json|gh|p|1|{\"command\":\"gh\"}"}));
  EXPECT_EQ(Int("SELECT COUNT(*) FROM sqlite_master WHERE name IN ('server_clients', 'original_client_entries')"), 0);
  // Places go with their server: of the three, p's two stay.
  Exec("DELETE FROM servers WHERE id = 'd'");
  EXPECT_EQ(Int("SELECT COUNT(*) FROM client_entries"), 2);
  Exec(*down);
  // Both of p's pairs return, the one for its own file too. Server d was deleted above, so it has
  // none to give back.
  EXPECT_EQ(Names("SELECT server_id || '|' || client || '|' || config_path FROM server_clients ORDER BY client"),
            (std::vector<std::string>{"p|claude-code|/h/.claude.json", "p|cursor|/h/.cursor/mcp.json"}));
  // The kept entry comes through up and down unchanged, character by character.
  EXPECT_EQ(Text("SELECT entry FROM original_client_entries WHERE server_id = 'p'"), "{\"command\":\"gh\"}");
  EXPECT_EQ(Int("SELECT COUNT(*) FROM sqlite_master WHERE name IN ('client_entries', 'injected_entries')"), 0);
}

TEST_F(MigrateTest, PackageNamesOfTheCatalogueComeAndGoWithTheirOwnVersion) {
  // A catalogue filled before its packages were indexed finds them by name once migrated.
  auto down = EmbeddedMigrations().Read("migrations/000068_catalogue_package_search.down.sql");
  auto up = EmbeddedMigrations().Read("migrations/000068_catalogue_package_search.up.sql");
  ASSERT_TRUE(down);
  ASSERT_TRUE(up);
  // Takes the catalogue back to the form without package names, so that the row inserted next is
  // stored as an older program stored it.
  Exec(*down);
  Exec(
      "INSERT INTO registry_cache (id, name, description, version, packages_json) VALUES ('npm/@acme/mcp-server-x', "
      "'X', 'does x', '1', '[{\"registryType\":\"npm\",\"identifier\":\"@acme/mcp-server-x\"}]')");
  // The inner quotes make this an FTS5 phrase: the four words must stand next to each other in
  // this order, which is how "@acme/mcp-server-x" reads once its punctuation is taken as
  // separators.
  const std::string byPackage = "SELECT COUNT(*) FROM registry_fts WHERE registry_fts MATCH '\"acme mcp server x\"'";
  // The id contains the same words, so finding nothing shows that the id is not searched.
  EXPECT_EQ(Int(byPackage), 0);
  // table_xinfo also lists hidden and generated columns, which table_info leaves out, so a column
  // of either kind would be noticed.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM pragma_table_xinfo('registry_cache') WHERE name = 'package_names'"), 0);
  Exec(*up);
  // The row was there before the script ran, so the script has to index existing rows and not only
  // later ones.
  EXPECT_EQ(Int(byPackage), 1);
  // The description has to stay searchable after the index was rebuilt.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM registry_fts WHERE registry_fts MATCH 'does'"), 1);
  // An FTS5 command in the form of an insert. With rank 1 it also compares the index with the
  // table it is built on, and the statement fails if they disagree.
  Exec("INSERT INTO registry_fts(registry_fts, rank) VALUES ('integrity-check', 1)");
}

TEST_F(MigrateTest, DownScriptRemovesEverything) {
  auto down = EmbeddedMigrations().Read("migrations/000001_initial_schema.down.sql");
  ASSERT_TRUE(down);
  // Pins the first line of the script exactly, line feed included.
  EXPECT_TRUE(down->starts_with("-- Drop all tables in reverse dependency order\n"));
  // The tables of later versions go with their own down scripts, newest first.
  for (const char* later :
       {"migrations/000072_synced_entries.down.sql", "migrations/000071_committed_file_batches.down.sql",
        "migrations/000070_client_entries.down.sql", "migrations/000069_original_client_entries.down.sql"}) {
    auto script = EmbeddedMigrations().Read(later);
    ASSERT_TRUE(script) << later;
    Exec(*script);
  }
  Exec(*down);
  // The bookkeeping table and its index belong to the runner, not to a script, so they are all
  // that remains.
  EXPECT_EQ(Names("SELECT name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%'"),
            (std::vector<std::string>{"schema_migrations", "version_unique"}));
}

TEST_F(MigrateTest, UpScriptOpensWithItsTwoCommentLines) {
  auto up = EmbeddedMigrations().Read("migrations/000001_initial_schema.up.sql");
  ASSERT_TRUE(up);
  // Only the opening is compared, so the statements below these two lines may change without
  // breaking the test.
  EXPECT_TRUE(up->starts_with(
      "-- Corvendal v1.0.0 consolidated schema\n-- Single migration replacing 64 incremental migrations.\n"));
}

TEST_F(MigrateTest, ReadOnlyPoolFailsInTheDriverStep) {
  // A second store file, never migrated, run through its read-only pool.
  auto other = db::Open(ctx_, (dir_ / "other.db").string());
  ASSERT_TRUE(other);
  // The store has no bookkeeping table yet, so the runner must write before any script is due, and
  // the read-only pool stops it there. That is why the message names the driver step and no
  // migration.
  auto r = RunMigrations((*other)->Read());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "migrate: create sqlite driver: attempt to write a readonly database");
}

// Stores that start empty, for the runner's own paths.
class RunnerTest : public ::testing::Test {
 protected:
  // Opens the store but runs no migration, unlike the store of MigrateTest. Each test writes the
  // starting state it needs.
  void SetUp() override {
    dir_ = MakeTempDir();
    auto db = db::Open(ctx_, (dir_ / "corvd.db").string());
    ASSERT_TRUE(db) << db.error().Message();
    db_ = std::move(*db);
  }
  void TearDown() override {
    // The store is let go before its folder is deleted, so the files are not removed under an open
    // database.
    db_.reset();
    std::filesystem::remove_all(dir_);
  }
  // A failed query is recorded and gives -1, a value that no count or version expected here has.
  int64_t Int(std::string_view sql) {
    auto v = db::typed::One<int64_t>(db_->Write(), ctx_, sql);
    EXPECT_TRUE(v) << sql;
    return v ? *v : -1;
  }
  // Takes several statements in one string. A failing ASSERT leaves only this helper, not the test
  // that called it, so the test goes on with the failure recorded.
  void Exec(std::string_view sql) { ASSERT_TRUE(db_->Write().ExecContext(ctx_, sql)) << sql; }

  base::Context ctx_ = base::Context::Background();
  std::filesystem::path dir_;
  std::unique_ptr<db::DB> db_;
};

// A script and its version are one step: a script that fails leaves neither, and the next run
// tries it again from the version before it.
TEST_F(RunnerTest, FailedScriptLeavesTheVersionBeforeIt) {
  // Static, because the file system is built over a span, which refers to the array and does not
  // own it.
  static const base::EmbeddedFile files[] = {
      {"migrations/000001_first.up.sql", "CREATE TABLE first (x INTEGER);\n"},
      {"migrations/000002_broken.up.sql", "CREATE TABLE a (x INTEGER);\nCREATE TABLE b (;\n"},
  };
  base::EmbeddedFS fs{std::span(files)};
  // The second round shows that the failure left a clean version 1: it meets the same script and
  // the same error again, not a complaint about a dirty store.
  for (int run = 0; run < 2; ++run) {
    auto r = RunMigrationsFrom(db_->Write(), fs);
    ASSERT_FALSE(r);
    // Only the start is compared, as the rest of the message is the database's own text about the
    // syntax error.
    EXPECT_TRUE(r.error().Message().starts_with("migrate: run migrations: migration 2/u broken failed: "))
        << r.error().Message();
    // Table a comes from the valid first statement of the broken script, so its absence shows that
    // the whole script was rolled back.
    EXPECT_EQ(Int("SELECT COUNT(*) FROM sqlite_master WHERE name='a'"), 0);
    // Version 1 was a step of its own and stays committed.
    EXPECT_EQ(Int("SELECT COUNT(*) FROM sqlite_master WHERE name='first'"), 1);
    EXPECT_EQ(Int("SELECT version FROM schema_migrations"), 1);
    EXPECT_EQ(Int("SELECT dirty FROM schema_migrations"), 0);
  }
}

// A store a newer program brought further, clean or dirty, is named as newer and left as it is.
TEST_F(RunnerTest, AStoreNewerThanThisProgramIsNamedAndLeftAsItIs) {
  Exec("CREATE TABLE schema_migrations (version uint64,dirty bool)");
  // One version past the newest, and one far past it that is also dirty. Both want the same
  // message, so being newer is looked at before the dirty mark.
  for (const char* row : {"(74, 0)", "(500, 1)"}) {
    Exec(std::string("DELETE FROM schema_migrations; INSERT INTO schema_migrations VALUES ") + row);
    auto r = RunMigrations(db_->Write());
    ASSERT_FALSE(r) << row;
    // The expected number is read from the store after the run, so each row is compared with its
    // own version.
    EXPECT_EQ(r.error().Message(),
              fmt::format("migrate: run migrations: the store holds schema version {}, newer than this corvd (it knows "
                          "versions up to {}): a newer corvd wrote it; nothing was written to it",
                          Int("SELECT version FROM schema_migrations"), NewestVersion()))
        << row;
    // The table made by hand is still the only one, so the runner stopped before any script.
    EXPECT_EQ(Int("SELECT COUNT(*) FROM sqlite_master WHERE type='table'"), 1) << row;
  }
  // With the next migration this number changes, and then 74 in the rows above is no longer newer
  // and must be raised as well.
  EXPECT_EQ(NewestVersion(), 73);
}

// Version 66 lies between the two scripts carried here but has no script itself, so there is
// nothing to compare the schema with and nothing to run again. The runner has to stop.
TEST_F(RunnerTest, DirtyMarkOfAVersionThisProgramDoesNotCarryStops) {
  static const base::EmbeddedFile files[] = {{"migrations/000001_first.up.sql", "CREATE TABLE first (x INTEGER);\n"},
                                             {"migrations/000067_third.up.sql", "CREATE TABLE third (x INTEGER);\n"}};
  Exec("CREATE TABLE schema_migrations (version uint64,dirty bool); INSERT INTO schema_migrations VALUES (66, 1)");
  auto r = RunMigrationsFrom(db_->Write(), base::EmbeddedFS{std::span(files)});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "migrate: run migrations: Dirty database version 66. Fix and force version.");
  // Neither first nor third was made: even the script after the marked version does not run.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM sqlite_master WHERE type='table'"), 1);
}

// A dirty mark left by an earlier runner after its script committed: the schema shows the script's
// work, so the version is recorded as done and the ones after it run; one whose work is not there
// runs again. A script whose work the schema cannot show runs again too.
TEST_F(RunnerTest, DirtyMarkAfterACommittedScriptIsRecordedAsDone) {
  // The script of version 66 leaves a table, an index and a column that can be looked up, and
  // drops a table that never existed, so its absence also counts as work done.
  static const base::EmbeddedFile files[] = {
      {"migrations/000001_first.up.sql", "CREATE TABLE first (x INTEGER);\n"},
      {"migrations/000066_second.up.sql",
       "CREATE TABLE second (x INTEGER);\nCREATE INDEX idx_second ON second (x);\nALTER TABLE first ADD COLUMN y "
       "TEXT;\nDROP TABLE IF EXISTS gone;\n"},
      {"migrations/000067_third.up.sql", "CREATE TABLE third (x INTEGER);\n"},
  };
  base::EmbeddedFS fs{std::span(files)};
  // Version 66's work is all there: done, and 67 runs.
  Exec(
      "CREATE TABLE first (x INTEGER, y TEXT); CREATE TABLE second (x INTEGER); CREATE INDEX idx_second ON second (x);"
      "CREATE TABLE schema_migrations (version uint64,dirty bool); INSERT INTO schema_migrations VALUES (66, 1)");
  auto r = RunMigrationsFrom(db_->Write(), fs);
  // Running 66 again would fail at CREATE TABLE second, as that table is already there, so success
  // shows that it was only recorded.
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(Int("SELECT version FROM schema_migrations"), 67);
  EXPECT_EQ(Int("SELECT dirty FROM schema_migrations"), 0);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM sqlite_master WHERE name='third'"), 1);

  // Version 66's work is not there (its column is missing): it runs again, then 67.
  Exec(
      "DROP TABLE second; DROP TABLE third; DROP TABLE first; CREATE TABLE first (x INTEGER);"
      "UPDATE schema_migrations SET version = 66, dirty = 1");
  r = RunMigrationsFrom(db_->Write(), fs);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(Int("SELECT version FROM schema_migrations"), 67);
  // The column comes from 66 alone, so it shows that the script did run this time.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM pragma_table_info('first') WHERE name='y'"), 1);

  // The store's own migrations: 71 marked dirty after its table was made, 72 and 73 not run yet.
  auto other = db::Open(ctx_, (dir_ / "store.db").string());
  ASSERT_TRUE(other);
  ASSERT_TRUE(RunMigrations((*other)->Write()));
  // Undoes by hand what 72 and 73 added, the table and the column, and leaves the work of 71 in
  // place under its dirty mark.
  ASSERT_TRUE((*other)->Write().ExecContext(ctx_,
                                            "DROP TABLE synced_entries; ALTER TABLE client_entries DROP COLUMN "
                                            "moved_colon; UPDATE schema_migrations SET version = 71, dirty = 1"));
  r = RunMigrations((*other)->Write());
  ASSERT_TRUE(r) << r.error().Message();
  // Reaching 73 takes all three steps: 71 recorded as done, then 72 and 73 run.
  EXPECT_EQ(*db::typed::One<int64_t>((*other)->Write(), ctx_, "SELECT version FROM schema_migrations"), 73);
  EXPECT_EQ(*db::typed::One<int64_t>((*other)->Write(), ctx_,
                                     "SELECT COUNT(*) FROM sqlite_master WHERE name='synced_entries'"),
            1);
}

TEST(ScriptEffects, WhatAScriptLeavesInTheSchema) {
  // The script mixes the forms to be recognised: a comment, a quoted name, IF NOT EXISTS, a
  // virtual table, and ADD with and without the word COLUMN. Table f is created, dropped and
  // created again, and only its final state counts, so it is listed once and as present.
  auto effects = ScriptEffects(
      "-- a comment\nCREATE TABLE IF NOT EXISTS \"a\" (x);\nCREATE UNIQUE INDEX i ON a(x);\nCREATE VIRTUAL TABLE f "
      "USING fts5(x);\nDROP TABLE f;\nCREATE VIRTUAL TABLE f USING fts5(y);\nALTER TABLE a ADD COLUMN c TEXT;\n"
      "ALTER TABLE a ADD d;\nDROP TRIGGER IF EXISTS tr;\nUPDATE a SET x = 1;\n");
  std::vector<std::string> seen;
  // Written as type:table:name. The middle part is filled for columns only, so a table reads
  // "table::a" and a column "column:a:c".
  for (const auto& e : effects) seen.push_back(e.type + ":" + e.table + ":" + e.name + (e.present ? "" : " (dropped)"));
  EXPECT_EQ(seen, (std::vector<std::string>{"table::a", "index::i", "table::f", "column:a:c", "column:a:d",
                                            "trigger::tr (dropped)"}));
  // Changes to rows leave nothing to look up in the schema. This is the kind of script that the
  // runner repeats when it finds it marked dirty.
  EXPECT_TRUE(ScriptEffects("UPDATE a SET x = 1;\nINSERT INTO a VALUES (1);\n").empty());
}

TEST_F(RunnerTest, DirtyMarkOnAnEmptyFileRunsTheFirstScript) {
  // Version 1 is marked but none of its tables exist, as after a kill during the very first start,
  // so the first script has to run rather than be recorded as done.
  Exec("CREATE TABLE schema_migrations (version uint64,dirty bool); INSERT INTO schema_migrations VALUES (1, 1)");
  auto r = RunMigrations(db_->Write());
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(Int("SELECT dirty FROM schema_migrations"), 0);
  // A table of the first script stands for its work; a run that merely cleared the mark would fail
  // here.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM sqlite_master WHERE name='audit_log'"), 1);
}

TEST_F(RunnerTest, SourceErrors) {
  // The script lies in another folder, so the set contains no "migrations" folder to open.
  static const base::EmbeddedFile none[] = {{"other/000001_x.up.sql", "SELECT 1;"}};
  auto r = RunMigrationsFrom(db_->Write(), base::EmbeddedFS{std::span(none)});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "migrate: create iofs source: open migrations: file does not exist");

  // "000001" and "1" are the same number, so the two files claim one version although their names
  // differ. The message names the second.
  static const base::EmbeddedFile dup[] = {{"migrations/000001_a.up.sql", "SELECT 1;"},
                                           {"migrations/1_b.up.sql", "SELECT 1;"}};
  r = RunMigrationsFrom(db_->Write(), base::EmbeddedFS{std::span(dup)});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "migrate: create iofs source: duplicate migration file: 1_b.up.sql");
  // The source fails before the driver: no bookkeeping table was made.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM sqlite_master"), 0);
}

TEST_F(RunnerTest, LegacyDatabaseIsBroughtToTheConsolidatedSchemaKeepingItsRows) {
  // A database of the earlier series: bookkeeping at version 64 and some tables with rows.
  Exec(
      "CREATE TABLE schema_migrations (version uint64,dirty bool);"
      "CREATE UNIQUE INDEX version_unique ON schema_migrations (version);"
      "INSERT INTO schema_migrations VALUES (64, 0);"
      "CREATE TABLE settings (key TEXT NOT NULL PRIMARY KEY, value TEXT NOT NULL);"
      "INSERT INTO settings VALUES ('log_only_mode', 'true');"
      "CREATE TABLE token_optimizer_policies (id TEXT NOT NULL PRIMARY KEY, name TEXT NOT NULL UNIQUE, is_builtin "
      "INTEGER NOT NULL DEFAULT 0,"
      " schema_cache_enabled INTEGER NOT NULL DEFAULT 0, schema_cache_ttl_seconds INTEGER NOT NULL DEFAULT 3600, "
      "lazy_loading_enabled INTEGER NOT NULL DEFAULT 0,"
      " lazy_tool_threshold INTEGER NOT NULL DEFAULT 20, session_dedup_enabled INTEGER NOT NULL DEFAULT 0, "
      "budget_enabled INTEGER NOT NULL DEFAULT 0,"
      " budget_tokens INTEGER NOT NULL DEFAULT 8000, null_strip_enabled INTEGER NOT NULL DEFAULT 0, "
      "null_strip_threshold_tokens INTEGER NOT NULL DEFAULT 1000,"
      " desc_limit_enabled INTEGER NOT NULL DEFAULT 0, desc_limit_chars INTEGER NOT NULL DEFAULT 200, "
      "result_cache_enabled INTEGER NOT NULL DEFAULT 0,"
      " result_cache_ttl_seconds INTEGER NOT NULL DEFAULT 300, toon_enabled INTEGER NOT NULL DEFAULT 0,"
      " created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ', 'now')), updated_at TEXT NOT NULL DEFAULT "
      "(strftime('%Y-%m-%dT%H:%M:%SZ', 'now')));"
      "INSERT INTO token_optimizer_policies (id, name) VALUES ('custom-1', 'mine');");

  // The legacy step alone sets the version back to 0.
  ASSERT_TRUE(resetIfLegacy(db_->Write()));
  EXPECT_EQ(Int("SELECT version FROM schema_migrations"), 0);
  // Puts the old version back, so that the full run below has to recognise the legacy store on its
  // own.
  Exec("UPDATE schema_migrations SET version = 64");

  // The scripts now start from version 0 over tables that already exist, where a plain CREATE
  // TABLE settings would fail.
  auto r = RunMigrations(db_->Write());
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(Int("SELECT version FROM schema_migrations"), 73);
  EXPECT_EQ(Int("SELECT dirty FROM schema_migrations"), 0);
  // The row written before the migration is kept, and the line below shows that the seeds were
  // added beside it.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM settings WHERE key='log_only_mode' AND value='true'"), 1);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM settings WHERE key='allow_ai_management'"), 1);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM token_optimizer_policies WHERE id='custom-1'"), 1);
  // A table the old store did not have, so the run filled in what was missing as well as keeping
  // what was there.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name='folder_groups'"), 1);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM ruleset_tool_overrides"), 34);
  // And the next start finds nothing to do.
  ASSERT_TRUE(RunMigrations(db_->Write()));
  EXPECT_EQ(Int("SELECT COUNT(*) FROM ruleset_tool_overrides"), 34);
}

TEST_F(RunnerTest, LegacyStepLeavesOtherDatabasesAlone) {
  // On an empty file the step must succeed and create nothing, not even the bookkeeping table.
  ASSERT_TRUE(resetIfLegacy(db_->Write()));  // no bookkeeping table
  EXPECT_EQ(Int("SELECT COUNT(*) FROM sqlite_master"), 0);
  Exec("CREATE TABLE schema_migrations (version uint64,dirty bool); INSERT INTO schema_migrations VALUES (1, 0)");
  ASSERT_TRUE(resetIfLegacy(db_->Write()));
  // Version 1 is the consolidated schema itself. Setting it back to 0 would run the first script
  // over a store already in use.
  EXPECT_EQ(Int("SELECT version FROM schema_migrations"), 1);
  // Our own versions after the old series are ours too.
  for (int v : {65, 66, 120}) {
    Exec("UPDATE schema_migrations SET version = " + std::to_string(v));
    ASSERT_TRUE(resetIfLegacy(db_->Write()));
    EXPECT_EQ(Int("SELECT version FROM schema_migrations"), v);
  }
  // Both ends of the old series and one from the middle: 2 and 64 are set back, while 1 and 65
  // above are not.
  for (int v : {2, 30, 64}) {
    Exec("UPDATE schema_migrations SET version = " + std::to_string(v));
    ASSERT_TRUE(resetIfLegacy(db_->Write()));
    EXPECT_EQ(Int("SELECT version FROM schema_migrations"), 0) << v;
  }
}

TEST_F(RunnerTest, AVersionOneDatabaseTakesTheNewMigrationsAndKeepsItsRows) {
  // A database of the consolidated schema alone, in use: rows added, a seeded row deleted.
  std::vector<base::EmbeddedFile> files;
  // Only the scripts of version 1 are taken from the real set, so that the first run stops there.
  for (const auto& path : {"migrations/000001_initial_schema.up.sql", "migrations/000001_initial_schema.down.sql"}) {
    auto text = EmbeddedMigrations().Read(path);
    ASSERT_TRUE(text);
    files.push_back({path, *text});
  }
  ASSERT_TRUE(RunMigrationsFrom(db_->Write(), base::EmbeddedFS{std::span(files)}));
  ASSERT_EQ(Int("SELECT version FROM schema_migrations"), 1);
  Exec("INSERT INTO audit_log (id, server_id, tool_name, decision, access_mode) VALUES ('a1', 's', 't', 'ALLOW', 'x')");
  // The user's deletions are the point here: later starts must not bring back this setting or the
  // override deleted below.
  Exec("DELETE FROM settings WHERE key = 'allow_ai_management'");
  Exec("DELETE FROM ruleset_tool_overrides WHERE tool_name = 'list_servers'");

  // Two starts of the program with every migration.
  for (int start = 0; start < 2; ++start) {
    auto r = RunMigrations(db_->Write());
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(Int("SELECT version FROM schema_migrations"), 73);
    EXPECT_EQ(Int("SELECT dirty FROM schema_migrations"), 0);
    EXPECT_EQ(Int("SELECT COUNT(*) FROM audit_log WHERE id = 'a1'"), 1);
    // The setting would return if the first script ran again, so this also shows that version 1
    // was not taken for a legacy store.
    EXPECT_EQ(Int("SELECT COUNT(*) FROM settings WHERE key = 'allow_ai_management'"), 0);
    // list_servers was seeded in two rulesets, so deleting it took two of the 34 rows and left 32.
    EXPECT_EQ(Int("SELECT COUNT(*) FROM ruleset_tool_overrides"), 32);
    EXPECT_EQ(Int("SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_audit_created_at'"), 1);
  }
}

TEST(LegacyTolerant, MakesEveryCreateConditional) {
  // Holds each kind of CREATE in use, one that is conditional already, and the words CREATE TABLE
  // inside a quoted value.
  std::string out = LegacyTolerant(
      "CREATE TABLE a (x);\nCREATE TABLE IF NOT EXISTS b (x);\nCREATE UNIQUE INDEX i ON a(x);\n"
      "CREATE INDEX j ON a(x);\nCREATE VIRTUAL TABLE f USING fts5(x);\nCREATE TRIGGER t AFTER INSERT ON a\nBEGIN\n"
      "  SELECT 1;\nEND;\nINSERT INTO a VALUES ('CREATE TABLE z');\n");
  // Table b does not get the condition twice, and the quoted text in the INSERT stays as it is:
  // rewriting that would change data, not schema. The body of the trigger is untouched too.
  EXPECT_EQ(out,
            "CREATE TABLE IF NOT EXISTS a (x);\nCREATE TABLE IF NOT EXISTS b (x);\nCREATE UNIQUE INDEX IF NOT EXISTS i "
            "ON a(x);\n"
            "CREATE INDEX IF NOT EXISTS j ON a(x);\nCREATE VIRTUAL TABLE IF NOT EXISTS f USING fts5(x);\n"
            "CREATE TRIGGER IF NOT EXISTS t AFTER INSERT ON a\nBEGIN\n  SELECT 1;\nEND;\nINSERT INTO a VALUES ('CREATE "
            "TABLE z');\n");
}

}  // namespace
}  // namespace corvd::migrate
