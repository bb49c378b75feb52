// Server removal, proxy activation and restore, and the configuration path route against the
// real daemon, with fixture client files and a fake npm.
#include <chrono>
#include <future>
#include <thread>

#include "servers_harness.hpp"
#include "support/ws_client.hpp"

using namespace corvd;
using namespace corvd::testing;
using namespace corvd::testing::servers;
using namespace std::chrono_literals;

namespace {

class Removal : public ServersE2E {
 protected:
  std::string cursor() const { return Home() + "/.cursor/mcp.json"; }
  std::string vscode() const { return Home() + "/.config/Code/User/mcp.json"; }
};

TEST_F(Removal, DeleteRestoresRemovesAndUninstalls) {
  WriteText(cursor(), R"({"mcpServers":{
      "plain":{"command":"/nonexistent/plain"},
      "keep":{"command":"/nonexistent/keep"},
      "pkg":{"command":"npx","args":["-y","corvd-fake-pkg"]},
      "rd":{"command":"/nonexistent/rd","args":["--token=tok-123456789","x"],"env":{"MODE":"fast"}},
      "solo":{"command":"/nonexistent/solo","args":["--secret=zz-987654321"]},
      "other":{"command":"/nonexistent/other"}}})");
  Start();

  auto denied = Api("DELETE", "/api/servers/corvendal?remove_config=false&uninstall=true");
  EXPECT_EQ(denied.status, 403);
  EXPECT_EQ(denied.body, "{\"error\":\"system server cannot be removed\"}\n");
  EXPECT_EQ(Api("DELETE", "/api/servers/nope").body, "{\"error\":\"server not found\"}\n");

  // By default the entry leaves the client file, a copy stays.
  const std::string plain = IdOf("plain");
  auto gone = Api("DELETE", "/api/servers/" + plain);
  EXPECT_EQ(gone.status, 200);
  EXPECT_EQ(gone.body, R"({"id":")" + plain + "\"}\n");
  EXPECT_FALSE(Entries(cursor()).contains("plain"));
  EXPECT_TRUE(fs::exists(cursor() + ".bak"));
  EXPECT_EQ(IdOf("plain"), "");
  // remove_config=false keeps it.
  EXPECT_EQ(Api("DELETE", "/api/servers/" + IdOf("keep") + "?remove_config=false").status, 200);
  EXPECT_TRUE(Entries(cursor()).contains("keep"));
  // The package is the first argument that is not an option.
  EXPECT_EQ(Api("DELETE", "/api/servers/" + IdOf("pkg") + "?uninstall=true").status, 200);
  EXPECT_EQ(Slurp(npmLog_), "uninstall -g corvd-fake-pkg\n");

  // restore_direct gives the client its own entry back, the credential resolved; a secret
  // another server still uses is kept, one used by nobody else goes.
  ASSERT_EQ(Api("POST", "/api/servers/" + IdOf("rd") + "/protect").status, 200);
  ASSERT_EQ(Api("POST", "/api/servers/" + IdOf("solo") + "/protect").status, 200);
  ASSERT_EQ(Query("SELECT group_concat(name) FROM (SELECT name FROM secrets ORDER BY name)"), "secret,token");
  const std::string rd = IdOf("rd"), solo = IdOf("solo");
  Query("INSERT INTO credential_bindings (id, server_id, env_var, secret_ref) VALUES ('b1', '" + rd +
        "', 'TOKEN', '\\$CORVD_SECRET:token'), ('b2', '" + IdOf("other") +
        "', 'TOKEN', '\\$CORVD_SECRET:token'), ('b3', '" + solo + "', 'SECRET', '\\$CORVD_SECRET:secret')");
  EXPECT_EQ(
      Api("DELETE", "/api/servers/" + rd + "?action=restore_direct&remove_secrets=true&remove_config=true").status,
      200);
  EXPECT_EQ(base::json::Marshal(Entries(cursor()).at("rd")),
            R"({"command":"/nonexistent/rd","args":["--token=tok-123456789","x"],"env":{"MODE":"fast"}})");
  EXPECT_EQ(Api("DELETE", "/api/servers/" + solo + "?remove_secrets=true").status, 200);
  EXPECT_EQ(Query("SELECT group_concat(name) FROM secrets"), "token");
  EXPECT_TRUE(
      daemon_->WaitFor("delete server \"rd\": keep secret \"token\", still used by server \"other\" (non-fatal)", 5s))
      << daemon_->Stderr();
}

std::string ReadUntil(WsClient& ws, const std::string& text) {
  for (int i = 0; i < 50; ++i) {
    auto m = ws.Read();
    if (!m) return "read: " + ws.Error();
    if (m->data.find(text) != std::string::npos) return m->data;
  }
  return "";
}

TEST_F(Removal, ProxyActivationRestoreAndConfigPath) {
  WriteText(cursor(), R"({"mcpServers":{"keep":{"command":"/nonexistent/keep"}}})");
  WriteText(vscode(),
            R"({"servers":{"vs":{"command":"/nonexistent/vs","args":["a"]},"vs2":{"command":"/nonexistent/vs2"}}})");
  Start();
  auto dialed = WsClient::Dial(static_cast<uint16_t>(port_),
                               {.path = "/api/ws/activity", .host = "127.0.0.1:" + std::to_string(port_)});
  ASSERT_TRUE(dialed.client) << dialed.error;
  auto proxied = std::async(std::launch::async, [&] { return ReadUntil(*dialed.client, "server.proxied"); });

  // A remote server is only marked.
  ApiJSON("POST", "/api/servers", R"({"name":"remote","transport":"sse","url":"http://127.0.0.1:1/sse"})");
  const std::string remote = IdOf("remote");
  auto marked = Api("POST", "/api/servers/" + remote + "/proxy-activate");
  EXPECT_EQ(marked.body, R"({"id":")" + remote +
                             R"(","message":"server marked as protected","route_status":"proxied"})"
                             "\n");
  ASSERT_EQ(proxied.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(proxied.get(), R"({"payload":{"id":")" + remote + R"(","name":"remote"},"type":"server.proxied"})");

  // Other stdio servers are refused and keep their state.
  auto refused = Api("POST", "/api/servers/" + IdOf("keep") + "/proxy-activate");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body,
            "{\"error\":\"proxy-activate is not allowed for stdio servers with stdio-capable clients — use shim mode "
            "instead\"}\n");
  EXPECT_EQ(Column("keep", "route_status"), "direct");

  // A stdio server of the "vscode" client gets the plain shim entry.
  const std::string vs = IdOf("vs");
  auto activated = ApiJSON("POST", "/api/servers/" + vs + "/proxy-activate");
  EXPECT_EQ(Text(activated.at("message")), "config rewritten; restart your AI client to apply changes");
  EXPECT_EQ(base::json::Marshal(Entries(vscode(), "servers").at("vs")),
            R"({"command":")" + ShimLink() + R"(","args":["--server",")" + vs + R"("]})");
  EXPECT_EQ(Query("SELECT restart_required FROM client_state WHERE client='vscode'"), "1");
  EXPECT_EQ(Column("vs", "route_status"), "proxied");

  // Another server of the same file is protected later; restoring "vs" keeps that.
  ASSERT_EQ(Api("POST", "/api/servers/" + IdOf("vs2") + "/protect").status, 200);
  auto restored = Api("POST", "/api/servers/" + vs + "/proxy-restore");
  EXPECT_EQ(restored.body,
            R"({"id":")" + vs +
                R"(","message":"config restored; restart your AI client to apply changes","route_status":"direct"})"
                "\n");
  auto entries = Entries(vscode(), "servers");
  // Exactly the members it had: no "env" it did not have.
  EXPECT_EQ(base::json::Marshal(entries.at("vs")), R"({"command":"/nonexistent/vs","args":["a"]})");
  EXPECT_EQ(Text(entries.at("vs2").at("env").at("CORVD_SERVER_ID")), IdOf("vs2"));
  EXPECT_EQ(Column("vs", "route_status"), "direct");
  // Done: no mark of an unprotect under way is left for the next start.
  EXPECT_EQ(Query("SELECT value FROM settings WHERE key = 'protect.restoring_ids'"), "[]");
  auto noPath = Api("POST", "/api/servers/" + remote + "/proxy-restore");
  EXPECT_EQ(noPath.status, 400);
  EXPECT_EQ(noPath.body, "{\"error\":\"server has no config path\"}\n");

  // The configuration path: trimmed, checked, "claude-code" by default.
  const std::string keep = IdOf("keep");
  auto moved = Api("PUT", "/api/servers/" + keep + "/config-path", R"({"config_path":"  )" + cursor() + R"(  "})");
  EXPECT_EQ(moved.body, R"({"config_path":")" + cursor() + R"(","id":")" + keep + "\"}\n");
  EXPECT_EQ(Column("keep", "client || '|' || config_path"), "claude-code|" + cursor());
  struct Case {
    std::string body, reply;
  } cases[] = {
      {R"({"config_path":"   "})", R"({"error":"config_path is required"})"},
      {R"({"config_path":"/nonexistent/file.json"})", R"({"error":"config file not found"})"},
      {"[", R"({"error":"invalid request body"})"},
  };
  for (const auto& c : cases) {
    auto r = Api("PUT", "/api/servers/" + keep + "/config-path", c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(r.body, c.reply + "\n") << c.body;
  }
  dialed.client->Close();
}

}  // namespace
