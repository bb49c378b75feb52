// Settings, servers, tools and client tables.
#include <gtest/gtest.h>

#include <functional>

#include "db/test_store.hpp"

namespace corvd::db {
namespace {

// Runs the queries for settings, servers, tools and clients against a test store, writing through
// W and reading through R. Raw SQL through Exec, Int and Text sets up or inspects columns
// directly. The tests pin down how a missing thing is reported: a lookup may give an error that
// IsNoRows recognises, and a list may be empty or absent, depending on the query. A new store
// already holds the server row "Corvendal Control Plane", so counts over the whole servers table
// include it.
class SettingsTest : public corvd::testing::StoreTest {};

TEST_F(SettingsTest, SetInsertsThenReplacesOnlyTheValue) {
  auto q = W<db::SettingsQueries>();
  ASSERT_TRUE(q.SetSetting(ctx_, "log_only_mode", "true"));
  EXPECT_EQ(R<db::SettingsQueries>().GetSetting(ctx_, "log_only_mode").value(), "true");
  ASSERT_TRUE(q.SetSetting(ctx_, "log_only_mode", "false"));
  EXPECT_EQ(R<db::SettingsQueries>().GetSetting(ctx_, "log_only_mode").value(), "false");
  // The second write must reuse the row for the key. Reading the value back would not reveal a
  // duplicate, so the rows are counted too.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM settings WHERE key='log_only_mode'"), 1);
  auto missing = R<db::SettingsQueries>().GetSetting(ctx_, "approval_timeout_seconds");
  ASSERT_FALSE(missing);
  // A key that was never set is reported as an error for no rows, so a caller can tell it from a
  // setting stored as empty text.
  EXPECT_TRUE(IsNoRows(missing.error()));
}

class ServersTest : public corvd::testing::StoreTest {};

TEST_F(ServersTest, InsertAndReadBackEveryColumn) {
  auto q = W<db::ServerQueries>();
  // Fields not named here, such as url, keep their default values. Designated initializers must
  // follow the order in which the struct declares its members, so a new field has to go in at its
  // declared place.
  ASSERT_TRUE(q.InsertServer(ctx_, {.id = "s1",
                                    .name = "files",
                                    .client = "claude",
                                    .config_path = "/c.json",
                                    .transport = "stdio",
                                    .command = NullString::Of("npx"),
                                    .args = NullString::Of("[\"-y\"]"),
                                    .env = NullString::Of("{}"),
                                    .conn_status = "unknown",
                                    .route_status = "direct"}));
  auto s = R<db::ServerQueries>().GetServer(ctx_, "s1");
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(s->name, "files");
  EXPECT_EQ(s->command, NullString::Of("npx"));
  EXPECT_EQ(s->args, NullString::Of("[\"-y\"]"));
  // The url was not given, so it is stored as NULL and reads back as not valid.
  EXPECT_FALSE(s->url.Valid);
  // The insert was given no access mode, authentication status or activation status. These three
  // values are what a new server starts with.
  EXPECT_EQ(s->access_mode, "full-access");
  EXPECT_EQ(s->auth_status, "configured");
  EXPECT_EQ(s->activation_status, "active");
  EXPECT_EQ(s->headers, "");
  EXPECT_FALSE(s->last_seen_at.Valid);
  // Nineteen characters is "YYYY-MM-DD HH:MM:SS", with a space and no Z. As text it does not order
  // properly against the ISO times with a T that other columns hold.
  EXPECT_EQ(s->created_at.size(), 19u);  // datetime('now')
  EXPECT_EQ(R<db::ServerQueries>().GetServerByName(ctx_, "files")->id, "s1");
  EXPECT_TRUE(IsNoRows(R<db::ServerQueries>().GetServerByName(ctx_, "nope").error()));
}

TEST_F(ServersTest, InsertOfATakenIdOrNameLeavesTheRowAndSucceeds) {
  AddServer("s1", "files");
  auto q = W<db::ServerQueries>();
  // This insert has a new id and a taken name; the next has a taken id and a new name. Success
  // therefore does not prove that a row was written, and a caller who needs to know must read it
  // back.
  EXPECT_TRUE(q.InsertServer(ctx_, {.id = "s2",
                                    .name = "files",
                                    .client = "x",
                                    .config_path = "",
                                    .transport = "http",
                                    .conn_status = "unknown",
                                    .route_status = "direct"}));
  EXPECT_TRUE(q.InsertServer(ctx_, {.id = "s1",
                                    .name = "other",
                                    .client = "x",
                                    .config_path = "",
                                    .transport = "http",
                                    .conn_status = "unknown",
                                    .route_status = "direct"}));
  EXPECT_EQ(Int("SELECT COUNT(*) FROM servers"), 2);  // the control plane and s1
  // The stored client and transport are still those from AddServer, not the "x" and "http" of the
  // two later inserts.
  EXPECT_EQ(Text("SELECT client || transport FROM servers WHERE id='s1'"), "claudestdio");
}

TEST_F(ServersTest, ListServersIsOrderedByNameAndAPresentEmptyList) {
  AddServer("b", "beta");
  AddServer("a", "alpha");
  auto all = R<db::ServerQueries>().ListServers(ctx_);
  ASSERT_TRUE(all);
  std::vector<std::string> names;
  for (auto& s : *all) names.push_back(s.name);
  // Names compare byte by byte, so a capital C comes before any small letter. An order that
  // ignored case would put the control plane last.
  EXPECT_EQ(names, (std::vector<std::string>{"Corvendal Control Plane", "alpha", "beta"}));
  // This removes the control plane's row as well; without that the list could not be empty.
  Exec("DELETE FROM servers");
  auto none = R<db::ServerQueries>().ListServers(ctx_);
  ASSERT_TRUE(none);
  EXPECT_EQ(Json(*none), "[]");
}

TEST_F(ServersTest, UpdateStatementsAndTheirUpdatedAt) {
  // One update statement to try: how to run it, what the row must then show, and whether the
  // statement moves updated_at.
  struct Case {
    std::string name;
    std::function<base::Status(ServerQueries&)> run;
    std::string column;  // an expression over the row after the update
    std::string want;
    bool touchesUpdatedAt;
  };
  std::vector<Case> cases = {
      {"conn status",
       [&](ServerQueries& q) {
         return q.UpdateServerConnStatus(ctx_, {"connected", NullString::Of("2025-01-01T00:00:00Z"), "s"});
       },
       "conn_status || '|' || last_seen_at", "connected|2025-01-01T00:00:00Z", true},
      {"conn status clears last seen",
       [&](ServerQueries& q) {
         // The last-seen time is written on every call, so leaving it empty clears the stored one.
         // A caller who wants to keep it has to pass it again.
         return q.UpdateServerConnStatus(ctx_, {"disconnected", {}, "s"});
       },
       "conn_status || '|' || COALESCE(last_seen_at, 'NULL')", "disconnected|NULL", true},
      {"args env",
       [&](ServerQueries& q) {
         // The order is args, env, headers, id. The empty args are written as NULL rather than
         // leaving the old value. COALESCE in the check is needed because joining text with NULL
         // gives NULL and would hide the other columns.
         return q.UpdateServerArgsEnv(ctx_, {{}, NullString::Of("{\"A\":\"1\"}"), "{\"h\":\"v\"}", "s"});
       },
       "COALESCE(args, 'NULL') || '|' || env || '|' || headers", "NULL|{\"A\":\"1\"}|{\"h\":\"v\"}", true},
      {"env", [&](ServerQueries& q) { return q.UpdateServerEnv(ctx_, NullString::Of("{}"), "s"); }, "env", "{}", true},
      {"headers", [&](ServerQueries& q) { return q.UpdateServerHeaders(ctx_, "{}", "s"); }, "headers", "{}", true},
      {"orig config",
       [&](ServerQueries& q) {
         // The values are the command, args and env to store as the original configuration, with
         // the id last. The missing env must become NULL.
         return q.UpdateServerOrigConfig(ctx_, {NullString::Of("node"), NullString::Of("[]"), {}, "s"});
       },
       "orig_command || orig_args || COALESCE(orig_env, 'NULL')", "node[]NULL", true},
      {"access mode", [&](ServerQueries& q) { return q.UpdateAccessMode(ctx_, "read-only", "s"); }, "access_mode",
       "read-only", true},
      {"route status", [&](ServerQueries& q) { return q.UpdateRouteStatus(ctx_, "shim", "s"); }, "route_status", "shim",
       true},
      {"activation", [&](ServerQueries& q) { return q.UpdateServerActivationStatus(ctx_, "pending", "s"); },
       "activation_status", "pending", true},
      {"auth status", [&](ServerQueries& q) { return q.UpdateServerAuthStatus(ctx_, "pending", "s"); }, "auth_status",
       "pending", false},
      {"probe",
       [&](ServerQueries& q) {
         // The id comes first here, as it does for the registry info and config path updates, but
         // last in the other calls of this table. Since the arguments are all text, a swap could
         // compile without complaint.
         return q.UpdateServerProbeStatus(ctx_,
                                          {"s", NullString::Of("failed"), NullString::Of("raw"), NullString::Of("diag"),
                                           NullString::Of("[\"K\"]"), NullString::Of("2025-01-01T00:00:00Z")});
       },
       "probe_status || probe_error_raw || probe_diagnosis || probe_missing_secrets || probe_at",
       "failedrawdiag[\"K\"]2025-01-01T00:00:00Z", true},
      {"registry info", [&](ServerQueries& q) { return q.UpdateServerRegistryInfo(ctx_, "s", "io.x/y", "1.2.3"); },
       "registry_id || '@' || installed_version", "io.x/y@1.2.3", false},
      {"config path", [&](ServerQueries& q) { return q.UpdateServerConfigPath(ctx_, "s", "cursor", "/new.json"); },
       "client || config_path", "cursor/new.json", true},
  };
  for (const auto& c : cases) {
    // Every case starts from a new row, so no value written by an earlier case can satisfy a later
    // one.
    Exec("DELETE FROM servers WHERE id = 's'");
    AddServer("s", "srv");
    // Puts the stamp far in the past. Without this, an update within the same second as the insert
    // could leave equal text and look as if nothing had been touched.
    Exec("UPDATE servers SET updated_at = '2000-01-01 00:00:00' WHERE id = 's'");
    auto q = W<db::ServerQueries>();
    auto st = c.run(q);
    ASSERT_TRUE(st) << c.name << ": " << st.error().Message();
    // The column expression is placed in the SELECT as it stands, so a case can join several
    // columns into one text to compare.
    EXPECT_EQ(Text("SELECT " + c.column + " FROM servers WHERE id = 's'"), c.want) << c.name;
    // Checks both directions: the auth status and registry info updates must leave the stamp
    // alone, and the others must move it.
    EXPECT_EQ(Text("SELECT updated_at FROM servers WHERE id = 's'") != "2000-01-01 00:00:00", c.touchesUpdatedAt)
        << c.name;
  }
}

TEST_F(ServersTest, ProtectionListings) {
  AddServer("d", "direct-one", "direct");
  AddServer("p", "proxied-one", "proxied");
  AddServer("s", "shim-one", "shim");
  // The empty fourth argument means that this server has no config path, which keeps it out of the
  // listings below that need one.
  AddServer("e", "no-config", "direct", "");
  AddServer("h", "http-one", "direct", "/c.json", "http");
  // Protect all offers every server whose client still reaches it directly, remote ones too;
  // "proxied" entries already go through the gateway.
  auto unprotected = R<db::ServerQueries>().ListUnprotectedStdioServers(ctx_);
  ASSERT_TRUE(unprotected && *unprotected);
  std::vector<std::string> ids;
  for (auto& r : **unprotected) ids.push_back(r.id);
  // The servers p and s drop out by their route and e for its missing config path. What is left is
  // direct and has a config file, whatever its transport.
  EXPECT_EQ(ids, (std::vector<std::string>{"d", "h"}));

  auto shimmed = R<db::ServerQueries>().ListShimmedServers(ctx_);
  ASSERT_TRUE(shimmed && *shimmed);
  ASSERT_EQ((*shimmed)->size(), 1u);
  EXPECT_EQ((**shimmed)[0].name, "shim-one");

  auto forClients = R<db::ServerQueries>().ListServersForClients(ctx_);
  ASSERT_TRUE(forClients && *forClients);
  // Five servers were added and only "no-config" is missing; route and transport play no part
  // here.
  EXPECT_EQ((*forClients)->size(), 4u);  // every row with a config path

  auto registry = R<db::ServerQueries>().ListServerRegistryInfo(ctx_);
  ASSERT_TRUE(registry && *registry);
  EXPECT_EQ((*registry)->front().id, "corvendal");  // "Corvendal Control Plane" sorts first

  // Rewrites every route, so no shimmed server is left for the next query.
  Exec("UPDATE servers SET route_status = 'direct'");
  auto noneShimmed = R<db::ServerQueries>().ListShimmedServers(ctx_);
  ASSERT_TRUE(noneShimmed);
  EXPECT_FALSE(noneShimmed->has_value());  // an absent list
  EXPECT_EQ(Json(*noneShimmed), "null");
}

// Every server that never connected, however new: "connected" is said only of servers that did.
// The gateway's own rows and servers waiting for activation are left out.
TEST_F(ServersTest, NeverConnectedServers) {
  AddServer("old", "old");
  AddServer("young", "young");
  AddServer("seen", "seen");
  AddServer("waiting", "waiting");
  // The ages lie on both sides of a week, at eight and six days. Both "old" and "young" are
  // expected below, so age must not decide.
  Exec("UPDATE servers SET created_at = datetime('now', '-8 days') WHERE id IN ('old', 'seen')");
  Exec("UPDATE servers SET created_at = datetime('now', '-6 days') WHERE id = 'young'");
  Exec("UPDATE servers SET last_seen_at = '2025-01-01T00:00:00Z' WHERE id = 'seen'");
  Exec("UPDATE servers SET activation_status = 'pending' WHERE id = 'waiting'");
  // "seen" drops out because it has a last-seen time and "waiting" because its activation is
  // pending.
  EXPECT_EQ(R<db::ServerQueries>().ListNeverConnectedServerIDs(ctx_), (std::vector<std::string>{"old", "young"}));
  // Nothing has tried either yet; a failed set-up or a probe makes a server tried.
  EXPECT_EQ(R<db::ServerQueries>().ListUncheckedServerIDs(ctx_), (std::vector<std::string>{"old", "young"}));
  // The two servers are marked as tried in different ways, one by its connection status and one by
  // a probe time. Either alone is enough to leave the unchecked list.
  Exec("UPDATE servers SET conn_status = 'disconnected' WHERE id = 'old'");
  Exec("UPDATE servers SET probe_at = '2026-01-01T00:00:00Z' WHERE id = 'young'");
  // Having been tried is not the same as having connected: neither change sets last_seen_at, so
  // both servers stay in this list.
  EXPECT_EQ(R<db::ServerQueries>().ListNeverConnectedServerIDs(ctx_), (std::vector<std::string>{"old", "young"}));
  EXPECT_TRUE(R<db::ServerQueries>().ListUncheckedServerIDs(ctx_).empty());
}

TEST_F(ServersTest, RoutingMode) {
  // This is a free function that takes the read handle, not a method of a query class. An unknown
  // server is no error: it gets the "standard" mode and an empty subdomain, so success does not
  // prove that the server exists.
  auto missing = GetServerRoutingMode(ctx_, db_->Read(), "nope");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->routing_mode, "standard");
  EXPECT_EQ(missing->org_subdomain, "");
  AddServer("s", "s");
  // An existing server whose routing was never set also gives an empty subdomain.
  EXPECT_EQ(GetServerRoutingMode(ctx_, db_->Read(), "s")->org_subdomain, "");
  Exec("UPDATE servers SET routing_mode = 'team', org_subdomain = 'acme' WHERE id = 's'");
  auto r = GetServerRoutingMode(ctx_, db_->Read(), "s");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->routing_mode, "team");
  EXPECT_EQ(r->org_subdomain, "acme");
}

TEST_F(ServersTest, DeletingAServerCascadesButKeepsTokensAndAudit) {
  AddServer("s", "srv");
  auto serverQ = W<db::ServerQueries>();
  auto entryQ = W<db::ClientEntryQueries>();
  auto rulesetQ = W<db::RulesetQueries>();
  auto bindingQ = W<db::CredentialBindingQueries>();
  auto vaultQ = W<db::VaultQueries>();
  auto tokenQ = W<db::OAuthTokenQueries>();
  // From here on, one row is stored for "s" in each table checked below, so that a table the
  // delete fails to reach shows up as a count of 1.
  ASSERT_TRUE(serverQ.InsertTool(
      ctx_, {.id = "t", .server_id = "s", .name = "read", .classification = "read", .class_source = "heuristic"}));
  ASSERT_TRUE(entryQ.InsertClientEntry(ctx_, "claude", "/c.json", "srv", "s"));
  ASSERT_TRUE(rulesetQ.UpsertToolOverride(ctx_, "o", "00000000-0000-0000-0000-000000000000", "s", "read", "approval"));
  ASSERT_TRUE(rulesetQ.UpsertRulesetServerMode(ctx_, "m", "00000000-0000-0000-0000-000000000000", "s", "read-only"));
  ASSERT_TRUE(bindingQ.InsertCredentialBinding(ctx_, "b", "s", {}, "API_KEY", "$CORVD_SECRET:k"));
  Exec("INSERT INTO tool_integrity (id, server_id, tool_name, hash) VALUES ('i', 's', 'read', 'h')");
  Exec("INSERT INTO guard_config (id, server_id, upstream_url) VALUES ('g', 's', 'http://x')");
  ASSERT_TRUE(vaultQ.EnsureDefaultVault(ctx_));
  // One byte each will do for the ciphertext and nonce, because the test only counts the row and
  // never decrypts it.
  ASSERT_TRUE(tokenQ.InsertOAuthToken(ctx_, {.id = "tok",
                                             .server_id = "s",
                                             .server_name = "srv",
                                             .issuer = "i",
                                             .token_type = "Bearer",
                                             .client_id = "c",
                                             .token_endpoint = "t",
                                             .auth_endpoint = "a",
                                             .access_ciphertext = Bytes{1},
                                             .access_nonce = Bytes{2}}));
  Exec(
      "INSERT INTO audit_log (id, server_id, tool_name, decision, access_mode) VALUES ('a', 's', 'read', 'ALLOW', "
      "'enabled')");

  // This one call must also clear the dependent tables; the test issues no delete for them.
  ASSERT_TRUE(serverQ.DeleteServer(ctx_, "s"));
  // The names go straight into the statement, so each table listed needs a server_id column. A new
  // table that hangs on servers should be added here together with a row above.
  for (std::string table :
       {"tools", "client_entries", "ruleset_server_modes", "credential_bindings", "tool_integrity", "guard_config"})
    EXPECT_EQ(Int("SELECT COUNT(*) FROM " + table + " WHERE server_id = 's'"), 0) << table;
  EXPECT_EQ(Int("SELECT COUNT(*) FROM ruleset_tool_overrides WHERE server_id = 's'"), 0);
  // The token and the audit row keep the id of a server that is gone. Code that reads these tables
  // must therefore cope with a server_id that has no match in servers.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM oauth_tokens WHERE server_id = 's'"), 1);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM audit_log WHERE server_id = 's'"), 1);
}

TEST_F(ServersTest, Tools) {
  AddServer("s", "srv");
  auto q = W<db::ServerQueries>();
  auto empty = R<db::ServerQueries>().ListToolsByServer(ctx_, "s");
  ASSERT_TRUE(empty);
  EXPECT_EQ(Json(*empty), "[]");
  // The write tool goes in first and the read tool second, so the order found below cannot be that
  // of insertion.
  ASSERT_TRUE(q.InsertTool(ctx_, {.id = "2",
                                  .server_id = "s",
                                  .name = "write",
                                  .description = NullString::Of("Writes"),
                                  .classification = "write",
                                  .class_source = "annotation",
                                  .readonly_hint = NullInt64::Of(0),
                                  .destructive_hint = NullInt64::Of(1)}));
  ASSERT_TRUE(q.InsertTool(
      ctx_, {.id = "1", .server_id = "s", .name = "read", .classification = "read", .class_source = "heuristic"}));
  auto tools = R<db::ServerQueries>().ListToolsByServer(ctx_, "s");
  ASSERT_TRUE(tools);
  ASSERT_EQ(tools->size(), 2u);
  EXPECT_EQ((*tools)[0].name, "read");
  // A hint that was not given stays NULL and is distinct from 0. The write tool says 0 for
  // read-only outright, while the read tool says nothing.
  EXPECT_FALSE((*tools)[0].readonly_hint.Valid);
  EXPECT_EQ((*tools)[1].destructive_hint, NullInt64::Of(1));
  EXPECT_EQ((*tools)[1].readonly_hint, NullInt64::Of(0));
  ASSERT_TRUE(q.DeleteToolsByServer(ctx_, "s"));
  EXPECT_EQ(Int("SELECT COUNT(*) FROM tools"), 0);
}

class ClientsTest : public corvd::testing::StoreTest {};

TEST_F(ClientsTest, RestartFlags) {
  auto q = W<db::ClientQueries>();
  // Claude is flagged twice and cursor once. The repeat must update the existing row, so the count
  // below is 2 and not 3.
  ASSERT_TRUE(q.UpsertClientState(ctx_, "claude", 1));
  ASSERT_TRUE(q.UpsertClientState(ctx_, "cursor", 1));
  ASSERT_TRUE(q.UpsertClientState(ctx_, "claude", 1));
  EXPECT_EQ(Int("SELECT COUNT(*) FROM client_state WHERE restart_required = 1"), 2);
  // This table stamps its rows in the form that ends in Z, unlike the created_at of a server.
  EXPECT_TRUE(Text("SELECT updated_at FROM client_state WHERE client='claude'").ends_with("Z"));
  // Clears the flag of the named client only; cursor keeps its 1.
  ASSERT_TRUE(q.ClearClientRestartFlag(ctx_, "claude"));
  EXPECT_EQ(Int("SELECT restart_required FROM client_state WHERE client='claude'"), 0);
  EXPECT_EQ(Int("SELECT restart_required FROM client_state WHERE client='cursor'"), 1);
  ASSERT_TRUE(q.ClearAllRestartFlags(ctx_));
  auto states = R<db::ClientQueries>().ListClientStates(ctx_);
  // The list must still be present after the clearing: the flags go to 0 but the rows stay. This
  // check also keeps the loop below from passing on nothing.
  ASSERT_TRUE(states && *states);
  for (auto& s : **states) EXPECT_EQ(s.restart_required, 0) << s.client;
}

TEST_F(ClientsTest, ConfigOverrideKeepsItsFirstTime) {
  auto q = W<db::ClientQueries>();
  // With no overrides the query succeeds and the list is absent, not empty.
  EXPECT_FALSE(R<db::ClientQueries>().ListClientConfigOverrides(ctx_)->has_value());
  ASSERT_TRUE(q.UpsertClientConfigOverride(ctx_, "claude", "/a.json"));
  // A time in the past makes it plain whether the second upsert keeps the stamp or writes a new
  // one.
  Exec("UPDATE client_config_overrides SET added_at = '2000-01-01T00:00:00.000Z'");
  ASSERT_TRUE(q.UpsertClientConfigOverride(ctx_, "claude", "/b.json"));
  auto list = R<db::ClientQueries>().ListClientConfigOverrides(ctx_);
  ASSERT_TRUE(list && *list);
  ASSERT_EQ((*list)->size(), 1u);
  // A second path for the same client replaces the first in the same row, while added_at keeps the
  // time of the first.
  EXPECT_EQ((**list)[0].config_path, "/b.json");
  EXPECT_EQ((**list)[0].added_at, "2000-01-01T00:00:00.000Z");
}

}  // namespace
}  // namespace corvd::db
