// Protection through the shim against the real daemon: fixture client files rewritten, the
// credential moved into the vault, protect-all with one broken file, and the official SDK
// client reaching server-everything through the rewritten entry.
#include <chrono>

#include "servers_harness.hpp"

using namespace corvd;
using namespace corvd::testing;
using namespace corvd::testing::servers;
using namespace std::chrono_literals;

namespace {

const std::string kKeyedArgs = R"(["--api-key=sk-live-abcdef123456","serve"])";

std::string KeyedEntry() {
  return R"({"command":"/nonexistent/keyed-server","args":)" + kKeyedArgs + R"(,"env":{"PLAIN":"kept"}})";
}

TEST_F(ServersE2E, ProtectionRewritesEveryClientFile) {
  const std::string cursor = Home() + "/.cursor/mcp.json";
  const std::string windsurf = Home() + "/.codeium/windsurf/mcp_config.json";
  WriteText(cursor, R"({"mcpServers":{"keyed":)" + KeyedEntry() + R"(,"gamma":{"command":"/nonexistent/gamma"}}})");
  WriteText(windsurf, R"({"mcpServers":{"keyed":)" + KeyedEntry() + R"(,"beta":{"command":"/nonexistent/beta"}}})");
  Start();
  const std::string id = IdOf("keyed");
  ASSERT_FALSE(id.empty()) << daemon_->Stderr();

  auto preview = ApiJSON("GET", "/api/servers/protect-all/preview");
  std::vector<std::string> names;
  for (const auto& r : preview.get_array()) names.push_back(Text(r.at("name")));
  EXPECT_EQ(names, (std::vector<std::string>{"beta", "gamma", "keyed"}));

  auto result = Api("POST", "/api/servers/" + id + "/protect");
  ASSERT_EQ(result.status, 200) << result.body;
  EXPECT_EQ(result.body, R"({"server_id":")" + id +
                             R"(","server_name":"keyed","client":"cursor","success":true})"
                             "\n");
  for (const auto& [file, client] : {std::pair{cursor, "cursor"}, std::pair{windsurf, "windsurf"}}) {
    auto entry = Entries(file).at("keyed").as_object();
    EXPECT_EQ(Text(entry.at("command")), ShimLink()) << file;
    EXPECT_EQ(base::json::Marshal(entry.at("args")), R"(["--server",")" + id + R"("])");
    const auto& env = entry.at("env").as_object();
    EXPECT_EQ(env.size(), 7u);
    EXPECT_EQ(Text(env.at("CORVD_GATEWAY_URL")), "http://127.0.0.1:" + std::to_string(port_));
    EXPECT_EQ(Text(env.at("CORVD_SERVER_ID")), id);
    EXPECT_EQ(Text(env.at("CORVD_SERVER_NAME")), "keyed");
    EXPECT_EQ(Text(env.at("CORVD_ORIG_COMMAND")), "/nonexistent/keyed-server");
    EXPECT_EQ(Text(env.at("CORVD_ORIG_ARGS")), kKeyedArgs);
    EXPECT_EQ(Text(env.at("CORVD_ORIG_ENV")), "{}");
    EXPECT_EQ(Text(env.at("CORVD_CLIENT")), client);
    EXPECT_EQ(Mode(file + ".bak"), 0600) << file;
    EXPECT_EQ(Query(std::string("SELECT restart_required FROM client_state WHERE client='") + client + "'"), "1");
  }
  EXPECT_TRUE(Entries(cursor).contains("gamma"));
  EXPECT_EQ(Column("keyed", "route_status"), "shim");
  EXPECT_EQ(Query("SELECT COUNT(*) FROM secrets WHERE name='api_key'"), "1");
  EXPECT_EQ(Column("keyed", "args"), R"(["--api-key=$CORVD_SECRET:api_key","serve"])");
  EXPECT_EQ(Column("keyed", "orig_args"), kKeyedArgs);
  EXPECT_EQ(Column("keyed", "orig_command"), "/nonexistent/keyed-server");
  // The plain variables are kept, not dropped.
  EXPECT_EQ(Column("keyed", "env"), R"({"PLAIN":"kept"})");
  EXPECT_EQ(Column("keyed", "orig_env"), R"({"PLAIN":"kept"})");

  // One broken file fails its server only; the others are protected.
  WriteText(windsurf, "{broken");
  auto all = ApiJSON("POST", "/api/servers/protect-all");
  ASSERT_TRUE(all.is_array());
  ASSERT_EQ(all.get_array().size(), 2u) << all;
  const auto& beta = all.get_array()[0].as_object();
  EXPECT_EQ(Text(beta.at("server_name")), "beta");
  EXPECT_EQ(beta.at("success"), false);
  EXPECT_TRUE(Text(beta.at("error")).starts_with("windsurf: configwriter: unmarshal config")) << beta;
  EXPECT_EQ(all.get_array()[1].at("success"), true);
  EXPECT_EQ(Column("beta", "route_status"), "direct");
  EXPECT_EQ(Column("gamma", "route_status"), "shim");

  WriteText(windsurf, R"({"mcpServers":{"beta":{"command":"/nonexistent/beta"}}})");
  all = ApiJSON("POST", "/api/servers/protect-all");
  ASSERT_EQ(all.get_array().size(), 1u);
  EXPECT_EQ(all.get_array()[0].at("success"), true);
  EXPECT_EQ(Api("POST", "/api/servers/protect-all").body, "[]\n");
  EXPECT_EQ(Api("GET", "/api/servers/protect-all/preview").body, "[]\n");

  auto missing = Api("POST", "/api/servers/nope/protect");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "{\"error\":\"server not found\"}\n");
  ApiJSON("POST", "/api/servers", R"({"name":"nofile","command":"x"})");
  auto nofile = Api("POST", "/api/servers/" + IdOf("nofile") + "/protect");
  EXPECT_EQ(nofile.status, 500);
  EXPECT_EQ(nofile.body, "server has no config path\n");
}

// Why the SDK road cannot be driven here ("" when it can).
std::string SDKRoadMissing() {
  if (Shell("command -v node").empty()) return "node is not installed (run scripts/setup)";
  if (!fs::exists(SourceDir() + "/tests/node_modules/@modelcontextprotocol/server-everything/dist/index.js"))
    return "the npm test peers are missing (run scripts/setup)";
  return "";
}

// The official SDK client starts the entry exactly as the client file holds it and calls echo;
// with home, the shim finds the daemon from there (after a restart on another port).
std::string CallThroughEntry(const std::string& file, const std::string& name, const std::string& home = "") {
  return Shell((home.empty() ? std::string() : "HOME='" + home + "' ") + "node " + SourceDir() +
               "/tests/fixtures/clients/rewired_client.mjs " + file + " mcpServers " + name +
               " echo '{\"message\":\"through the gateway\"}' 2>/dev/null");
}

void ExpectEchoed(const std::string& out, const std::string& log) {
  auto reply = ParseJSON(out);
  ASSERT_TRUE(reply.is_object()) << out << "\n" << log;
  ASSERT_EQ(reply.get_object().at("ok"), true) << out << "\n" << log;
  EXPECT_NE(Text(reply.get_object().at("text")).find("through the gateway"), std::string::npos) << out;
}

TEST_F(ServersE2E, SDKClientReachesProtectedServersThroughTheGateway) {
  if (auto why = SDKRoadMissing(); !why.empty()) GTEST_SKIP() << why;
  const std::string everything =
      SourceDir() + "/tests/node_modules/@modelcontextprotocol/server-everything/dist/index.js";
  const std::string cursor = Home() + "/.cursor/mcp.json";
  const std::string windsurf = Home() + "/.codeium/windsurf/mcp_config.json";
  WriteText(cursor, R"({"mcpServers":{"everything":{"command":"node","args":[")" + everything + R"(","stdio"]}}})");
  Start();
  const std::string id = IdOf("everything");
  ASSERT_TRUE(daemon_->WaitFor("gateway: mounted /mcp/" + id + " ", 60s)) << daemon_->Stderr();
  ASSERT_EQ(Api("POST", "/api/servers/" + id + "/protect").status, 200);
  ExpectEchoed(CallThroughEntry(cursor, "everything"), daemon_->Stderr());

  // A server registered by hand after the start: the gateway gets it when it is protected.
  WriteText(windsurf, R"({"mcpServers":{}})");
  ApiJSON("POST", "/api/servers",
          R"({"name":"everything2","command":"node","args":[")" + everything + R"(","stdio"]})");
  const std::string id2 = IdOf("everything2");
  ApiJSON("PUT", "/api/servers/" + id2 + "/config-path",
          R"({"config_path":")" + windsurf + R"(","client":"windsurf"})");
  ASSERT_EQ(Api("POST", "/api/servers/" + id2 + "/protect").status, 200);
  ASSERT_TRUE(daemon_->WaitFor("gateway: mounted /mcp/" + id2 + " ", 60s)) << daemon_->Stderr();
  ExpectEchoed(CallThroughEntry(windsurf, "everything2"), daemon_->Stderr());
}

// A renamed secret keeps a protected server running: the gateway starts it from what it was
// taken from (orig_env), whose reference follows the rename; a reference that names no secret
// shows in the diagnostics wherever it is stored.
TEST_F(ServersE2E, ARenamedSecretKeepsTheProtectedServerRunning) {
  if (auto why = SDKRoadMissing(); !why.empty()) GTEST_SKIP() << why;
  const std::string everything =
      SourceDir() + "/tests/node_modules/@modelcontextprotocol/server-everything/dist/index.js";
  const std::string cursor = Home() + "/.cursor/mcp.json";
  WriteText(cursor, R"({"mcpServers":{"mini2":{"command":"node","args":[")" + everything +
                        R"(","stdio"],"env":{"API_KEY":"sk-live-abcdef123456"}}}})");
  Start();
  const std::string id = IdOf("mini2");
  ASSERT_TRUE(daemon_->WaitFor("gateway: mounted /mcp/" + id + " ", 60s)) << daemon_->Stderr();
  ASSERT_EQ(Api("POST", "/api/servers/" + id + "/protect").status, 200);
  const std::string name = Query("SELECT name FROM secrets");
  ASSERT_FALSE(name.empty());
  ASSERT_NE(Column("mini2", "orig_env").find("$CORVD_SECRET:" + name + "\""), std::string::npos)
      << Column("mini2", "orig_env");
  ExpectEchoed(CallThroughEntry(cursor, "mini2"), daemon_->Stderr());

  ASSERT_EQ(Api("PATCH", "/api/secrets/" + name + "/rename", R"({"name":"renamed_key"})").status, 204);
  for (const char* column : {"env", "orig_env", "args", "orig_args", "headers"})
    EXPECT_EQ(Column("mini2", column).find("$CORVD_SECRET:" + name + "\""), std::string::npos) << column;
  EXPECT_NE(Column("mini2", "orig_env").find("$CORVD_SECRET:renamed_key\""), std::string::npos);
  auto diagnostics = Api("GET", "/api/diagnostics").body;
  EXPECT_EQ(diagnostics.find("missing_secret"), std::string::npos) << diagnostics;

  daemon_->Signal(SIGTERM);
  ASSERT_EQ(daemon_->WaitExit(std::chrono::seconds(30)), 0);
  Start();
  ASSERT_TRUE(daemon_->WaitFor("gateway: mounted /mcp/" + id + " ", 60s)) << daemon_->Stderr();
  ExpectEchoed(CallThroughEntry(cursor, "mini2", Home()), daemon_->Stderr());

  // References that name no secret, in the columns a protected server keeps them in.
  ApiJSON("POST", "/api/servers", R"({"name":"stale","command":"x"})");
  ASSERT_TRUE(
      ExecSQL("UPDATE servers SET orig_env = '{\"TOKEN\":\"$CORVD_SECRET:gone_env\"}', "
              "orig_args = '[\"--key=$CORVD_SECRET:gone_arg\"]' WHERE name = 'stale'"));
  diagnostics = Api("GET", "/api/diagnostics").body;
  // The secrets are named, and the advice given once, in the fix.
  EXPECT_NE(diagnostics.find("stale references missing vault secret(s): \\\"gone_env\\\", \\\"gone_arg\\\""),
            std::string::npos)
      << diagnostics;
  EXPECT_NE(diagnostics.find("Add \\\"gone_env\\\", \\\"gone_arg\\\" under New secret on the dashboard's Vaults page"),
            std::string::npos)
      << diagnostics;
  EXPECT_EQ(diagnostics.find("Vaults page", diagnostics.find("Vaults page") + 1), std::string::npos) << diagnostics;
  // The Vaults page, where the advice sends the user, names them.
  const std::string health = Api("GET", "/api/vault/health").body;
  for (const char* name : {"gone_env", "gone_arg"})
    EXPECT_NE(health.find(R"({"kind":"missing_secret","name":")" + std::string(name) + "\""), std::string::npos)
        << health;
  EXPECT_EQ(diagnostics.find("mini2 references"), std::string::npos) << diagnostics;
}

// Moving the credentials of a server its client starts directly protects it first, in the
// same request, and the reply says both happened; the client then reaches it through the shim.
TEST_F(ServersE2E, MigratingADirectServerProtectsItFirst) {
  if (auto why = SDKRoadMissing(); !why.empty()) GTEST_SKIP() << why;
  const std::string everything =
      SourceDir() + "/tests/node_modules/@modelcontextprotocol/server-everything/dist/index.js";
  const std::string cursor = Home() + "/.cursor/mcp.json";
  WriteText(cursor, R"({"mcpServers":{"direct":{"command":"node","args":[")" + everything +
                        R"(","stdio"],"env":{"SERVICE_TOKEN":"plain-value-0123456789"}}}})");
  Start();
  const std::string id = IdOf("direct");
  ASSERT_EQ(Column("direct", "route_status"), "direct");
  // The scan offers it.
  auto scan = ApiJSON("GET", "/api/migrate/scan");
  ASSERT_EQ(scan.as_array().size(), 1u) << scan;
  EXPECT_EQ(Text(scan.at(0).at("server_id")), id);

  auto r = Api("POST", "/api/migrate/server", R"({"server_id":")" + id + R"(","env_vars":["SERVICE_TOKEN"]})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"migrated":["SERVICE_TOKEN"],"protected":true,"server_id":")" + id + "\"}\n");
  EXPECT_EQ(Column("direct", "route_status"), "shim");
  EXPECT_EQ(Text(Entries(cursor).at("direct").at("command")), ShimLink());
  EXPECT_EQ(Slurp(cursor).find("plain-value-0123456789"), std::string::npos);
  for (const char* column : {"env", "orig_env", "args", "orig_args"})
    EXPECT_EQ(Column("direct", column).find("plain-value-0123456789"), std::string::npos) << column;
  EXPECT_EQ(Query("SELECT COUNT(*) FROM credential_bindings WHERE server_id='" + id + "' AND env_var='SERVICE_TOKEN'"),
            "1");
  ASSERT_TRUE(daemon_->WaitFor("gateway: mounted /mcp/" + id + " ", 60s)) << daemon_->Stderr();
  ExpectEchoed(CallThroughEntry(cursor, "direct"), daemon_->Stderr());
  // Nothing is left to offer, and a second request finds the value moved.
  EXPECT_EQ(Api("GET", "/api/migrate/scan").body, "[]\n");
  EXPECT_EQ(Api("POST", "/api/migrate/server", R"({"server_id":")" + id + R"(","env_vars":["SERVICE_TOKEN"]})").status,
            400);
}

}  // namespace

// After a restart a protected server's state is the gateway's own connection to it: the
// start-up probe does not launch its shim entry (which would find no daemon yet), the row
// says "connected" with the time it was seen, and the diagnostics do not call it "never
// connected".
TEST_F(ServersE2E, AProtectedServerIsConnectedAgainAfterARestart) {
  if (auto why = SDKRoadMissing(); !why.empty()) GTEST_SKIP() << why;
  const std::string everything =
      SourceDir() + "/tests/node_modules/@modelcontextprotocol/server-everything/dist/index.js";
  const std::string cursor = Home() + "/.cursor/mcp.json";
  WriteText(cursor, R"({"mcpServers":{"everything":{"command":"node","args":[")" + everything + R"(","stdio"]}}})");
  Start();
  const std::string id = IdOf("everything");
  ASSERT_TRUE(daemon_->WaitFor("gateway: mounted /mcp/" + id + " ", 60s)) << daemon_->Stderr();
  ASSERT_EQ(Api("POST", "/api/servers/" + id + "/protect").status, 200);
  ASSERT_NE(Entries(cursor).at("everything").at("command").as_string().find("corvd-shim"), std::string::npos);
  ExpectEchoed(CallThroughEntry(cursor, "everything", Home()), daemon_->Stderr());

  daemon_->Signal(SIGTERM);
  ASSERT_EQ(daemon_->WaitExit(std::chrono::seconds(30)), 0);
  // A row that says nothing yet, so what follows is this start's word.
  ASSERT_TRUE(ExecSQL("UPDATE servers SET conn_status = 'disconnected' WHERE id = '" + id + "'"));
  Start();
  EXPECT_TRUE(Eventually([&] { return Column("everything", "conn_status") == "connected"; }, 60s))
      << Column("everything", "conn_status") << "\n"
      << daemon_->Stderr();
  EXPECT_EQ(Column("everything", "last_seen_at IS NOT NULL"), "1");
  ASSERT_TRUE(daemon_->WaitFor("corvd: discovered ", 60s)) << daemon_->Stderr();
  // The shim entry was not started by the probe: it would have said the gateway is not running.
  EXPECT_EQ(daemon_->Stderr().find("probe: server \"" + id + "\""), std::string::npos) << daemon_->Stderr();
  auto checks = ApiJSON("GET", "/api/diagnostics").as_array();
  for (const auto& c : checks) {
    if (c.at("name") != "server_connectivity") continue;
    if (const auto* ids = c.as_object().if_contains("server_ids")) {
      for (const auto& v : ids->as_array()) EXPECT_NE(Text(v), id) << c;
    }
  }
  ExpectEchoed(CallThroughEntry(cursor, "everything", Home()), daemon_->Stderr());
}

// A protect killed between its two writes leaves the client's file rewired and the row
// unprotected; an unprotect killed between its writes leaves the reverse. The next start makes
// each row agree with its file, and says so.
TEST_F(ServersE2E, AProtectOrUnprotectCutShortIsSettledAtTheNextStart) {
  if (auto why = SDKRoadMissing(); !why.empty()) GTEST_SKIP() << why;
  const std::string everything =
      SourceDir() + "/tests/node_modules/@modelcontextprotocol/server-everything/dist/index.js";
  const std::string cursor = Home() + "/.cursor/mcp.json";
  const std::string direct =
      R"({"mcpServers":{"everything":{"command":"node","args":[")" + everything + R"(","stdio"]}}})";
  WriteText(cursor, direct);
  Start();
  const std::string id = IdOf("everything");
  ASSERT_EQ(Api("POST", "/api/servers/" + id + "/protect").status, 200);
  daemon_->Signal(SIGTERM);
  ASSERT_EQ(daemon_->WaitExit(std::chrono::seconds(30)), 0);

  // The file was rewired; the row was not written.
  ASSERT_TRUE(ExecSQL("UPDATE servers SET route_status = 'direct', orig_command = NULL WHERE id = '" + id + "'"));
  const std::string rewired = Slurp(cursor);
  Start();
  EXPECT_TRUE(daemon_->WaitFor("corvd: protect reconciliation: \"everything\" in " + cursor +
                                   " starts the shim but its row said unprotected (a protect was cut short); marked "
                                   "protected",
                               60s))
      << daemon_->Stderr();
  EXPECT_EQ(Column("everything", "route_status"), "shim");
  EXPECT_EQ(Column("everything", "orig_command"), "node");
  EXPECT_EQ(Slurp(cursor), rewired);
  daemon_->Signal(SIGTERM);
  ASSERT_EQ(daemon_->WaitExit(std::chrono::seconds(30)), 0);

  // An unprotect put the server's own entry back and was killed before the row: the entry is
  // kept, not rewired by the protection guarantee.
  WriteText(cursor, direct);
  ASSERT_TRUE(ExecSQL("INSERT INTO settings (key, value) VALUES ('protect.restoring_ids', '[\"" + id +
                      "\"]') ON CONFLICT (key) DO UPDATE SET value = excluded.value"));
  Start();
  EXPECT_TRUE(daemon_->WaitFor("corvd: protect reconciliation: \"everything\" has its own entry back in " + cursor +
                                   " but its row said protected (an unprotect was cut short); marked unprotected",
                               60s))
      << daemon_->Stderr();
  EXPECT_EQ(Column("everything", "route_status"), "direct");
  EXPECT_EQ(Slurp(cursor), direct);
  EXPECT_EQ(daemon_->Stderr().find("protection guarantee: restored shim for \"everything\""), std::string::npos);
}

// The store is lost (deleted while the daemon was stopped): the one-time cleaning of Claude
// Code's file runs again, yet removes only the old global shim form (keeping a backup); the
// protected entry stays, its server is found again from it under its old id and answers through
// it, and an entry that cannot be traced back is named under Needs attention.
TEST_F(ServersE2E, ALostStoreKeepsTheProtectedEntries) {
  if (auto why = SDKRoadMissing(); !why.empty()) GTEST_SKIP() << why;
  const std::string everything =
      SourceDir() + "/tests/node_modules/@modelcontextprotocol/server-everything/dist/index.js";
  const std::string claude = Home() + "/.claude.json";
  WriteText(claude, R"({"mcpServers":{"everything":{"command":"node","args":[")" + everything +
                        R"(","stdio"],"env":{"FIXTURE_MODE":"on"}}}})");
  Start();
  const std::string id = IdOf("everything");
  ASSERT_TRUE(daemon_->WaitFor("gateway: mounted /mcp/" + id + " ", 60s)) << daemon_->Stderr();
  ASSERT_EQ(Api("POST", "/api/servers/" + id + "/protect").status, 200);
  daemon_->Signal(SIGTERM);
  ASSERT_EQ(daemon_->WaitExit(std::chrono::seconds(30)), 0);

  for (const char* f : {"corvd.db", "corvd.db-wal", "corvd.db-shm"}) fs::remove(home_.DataDir() + "/" + f);
  auto doc = ParseJSON(Slurp(claude)).as_object();
  auto& servers = doc["mcpServers"].as_object();
  const boost::json::object kept = servers.at("everything").as_object();
  servers["legacy"] = boost::json::object{{"command", ShimLink()}, {"env", {{"CORVD_SERVER_ID", "old-id"}}}};
  servers["untraced"] = boost::json::object{{"command", ShimLink()}, {"args", {"--server", "gone-id"}}};
  const std::string before = base::json::Marshal(doc);
  WriteText(claude, before);

  Start();
  ASSERT_TRUE(Eventually([&] { return !Entries(claude).contains("legacy"); }, 60s)) << Slurp(claude);
  auto after = Entries(claude);
  EXPECT_EQ(after.at("everything"), kept);
  EXPECT_TRUE(after.contains("untraced"));
  EXPECT_EQ(Slurp(claude + ".bak"), before);
  EXPECT_EQ(IdOf("everything"), id);
  EXPECT_EQ(Column("everything", "route_status"), "shim");
  EXPECT_EQ(Column("everything", "orig_command"), "node");
  EXPECT_EQ(Query("SELECT COUNT(*) FROM servers WHERE command LIKE '%corvd-shim'"), "0");
  ASSERT_TRUE(daemon_->WaitFor("gateway: mounted /mcp/" + id + " ", 60s)) << daemon_->Stderr();
  ExpectEchoed(CallThroughEntry(claude, "everything", Home()), daemon_->Stderr());

  auto attention = ApiJSON("GET", "/api/needs-attention").at("items").as_array();
  std::vector<std::string> named;
  for (const auto& item : attention)
    if (Text(item.at("type")) == "unknown_shim_entry") named.push_back(Text(item.at("server_name")));
  EXPECT_EQ(named, std::vector<std::string>{"untraced"}) << attention;

  // The server found again had an environment, which its entry never holds: the user is told,
  // with what to do, until it has one again (here a credential binding), and after a restart.
  EXPECT_EQ(Column("everything", "env IS NULL OR env IN ('', '{}')"), "1");
  auto missing = [&] {
    std::vector<boost::json::object> out;
    const auto attention = ApiJSON("GET", "/api/needs-attention");
    for (const auto& item : attention.at("items").as_array())
      if (Text(item.at("type")) == "missing_environment") out.push_back(item.as_object());
    return out;
  };
  auto told = missing();
  ASSERT_EQ(told.size(), 1u) << ApiJSON("GET", "/api/needs-attention");
  EXPECT_EQ(Text(told[0].at("server_id")), id);
  EXPECT_EQ(Text(told[0].at("server_name")), "everything");
  EXPECT_EQ(Text(told[0].at("action")), "bind_credentials");
  EXPECT_EQ(Text(told[0].at("description")),
            "everything was found again from its shim entry in " + claude +
                " after the store was lost, without its environment: a variable it needs (a token, a setting) is no "
                "longer given to it. Bind each one again under Credential bindings on MCP servers, or remove the "
                "server and add it again with its environment.");
  daemon_->Signal(SIGTERM);
  ASSERT_EQ(daemon_->WaitExit(std::chrono::seconds(30)), 0);
  Start();
  EXPECT_EQ(missing().size(), 1u);
  ASSERT_EQ(Api("POST", "/api/servers/" + id + "/credential-bindings",
                R"({"env_var":"FIXTURE_MODE","secret_ref":"$CORVD_SECRET:fixture_mode"})")
                .status,
            201);
  EXPECT_TRUE(missing().empty());
}
