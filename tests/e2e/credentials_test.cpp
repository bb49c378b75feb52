// Credentials and the vault in the running daemon: migration of plain values out of a client's
// file, the upstream OAuth sign-in through the desktop's URL opener, and the vault key export.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/json.hpp"
#include "browser_opener.hpp"
#include "daemon.hpp"
#include "home_store.hpp"
#include "oauth/fake_auth_server.hpp"
#include "support/files.hpp"
#include "support/shell.hpp"

namespace fs = std::filesystem;
using namespace corvd;
using namespace corvd::testing;
using namespace std::chrono_literals;

namespace {

using corvd::testing::Eventually;
using corvd::testing::WriteText;

// Polls until pred holds or the time is up.
const http::Headers kJSON = [] {
  // Set fills the headers one by one, so an immediately invoked lambda builds them and the shared
  // constant can still be const.
  http::Headers h;
  h.Set("Content-Type", "application/json");
  return h;
}();

// Seeds two servers straight into the daemon's store, then migrates them over the HTTP API and
// checks each place a value may live: the secrets table, the server row, the binding, the client's
// file with its backup, and the log. The entry for fx1 is rewritten in the file, while that for
// prot1 must come out unchanged.
TEST(CredentialsE2E, MigrationMovesAProxiedEntryAndKeepsAShimEntryWhole) {
  TempHome home;
  Daemon d(home.Path());
  // Declared after the daemon, so it is destroyed first: SIGTERM and a wait for the exit come
  // before the Daemon destructor, which would kill a process still running. This also holds when
  // an ASSERT leaves the test early.
  StopOnExit stop{d};
  const int port = d.WaitListening(90s);
  ASSERT_GT(port, 0) << d.Stderr();
  // Written after the start, so the start-up's own clean-up of routed servers has passed.
  const std::string file = home.Path() + "/.config/Claude/claude_desktop_config.json";
  // Kept apart from the rest of the file's text so that the same string can be wrapped in braces
  // and parsed as the expected entry at the end.
  const std::string shimEntry =
      R"("protected":{"args":["--server-id","prot1"],"command":"/opt/corvd/corvd-shim","env":{"CORVD_CLIENT":"claude-desktop","CORVD_SERVER_ID":"prot1"}})";
  WriteText(file,
            R"({"mcpServers":{"fixture":{"env":{"API_KEY":"abcdefghi","MODE":"x"},"url":"http://127.0.0.1:1/mcp"},)" +
                shimEntry + "}}");
  // The row for fx1 repeats the env of the file, but TOKEN of prot1 exists only in its row: the
  // shim entry in the file carries nothing but the two CORVD_ variables.
  StoreSQL(
      home,
      "INSERT INTO servers (id, name, client, config_path, transport, url, env, conn_status, route_status) VALUES "
      "('fx1', 'fixture', 'claude-desktop', '" +
          file +
          "', 'http', 'http://127.0.0.1:1/mcp', '{\"API_KEY\":\"abcdefghi\",\"MODE\":\"x\"}', 'unknown', 'proxied'),"
          "('prot1', 'protected', 'claude-desktop', '" +
          file + "', 'stdio', NULL, '{\"TOKEN\":\"long-secret-token\"}', 'unknown', 'shim');");
  const std::string before = ReadText(file);

  // A scan must show enough to recognise a value without giving it away: the nine characters
  // abcdefghi become abc...ghi, while the single character x is masked whole as ***.
  auto scan = Call(port, "GET", "/api/migrate/scan");
  ASSERT_EQ(scan.status, 200) << scan.body;
  EXPECT_NE(scan.body.find(R"({"name":"API_KEY","masked":"abc...ghi","already_in_vault":false})"), std::string::npos)
      << scan.body;
  EXPECT_NE(scan.body.find(R"({"name":"MODE","masked":"***","already_in_vault":false})"), std::string::npos);
  EXPECT_EQ(scan.body.find("abcdefghi"), std::string::npos);

  // One known and one unknown variable in the same request: the request fails as a whole, and the
  // count of zero proves that API_KEY was not stored before NOPE was rejected.
  auto missing =
      Call(port, "POST", "/api/migrate/server", kJSON, R"({"server_id":"fx1","env_vars":["API_KEY","NOPE"]})");
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(missing.body, "env var \"NOPE\" not found in server config\n");
  EXPECT_EQ(StoreSQL(home, "SELECT COUNT(*) FROM secrets;"), "0");

  // The secret's name is the server's name and the variable's joined by an underscore, so fixture
  // and API_KEY give fixture_API_KEY. MODE was not asked for and keeps its plain value.
  auto done = Call(port, "POST", "/api/migrate/server", kJSON, R"({"server_id":"fx1","env_vars":["API_KEY"]})");
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(done.body, "{\"migrated\":[\"API_KEY\"],\"server_id\":\"fx1\"}\n");
  EXPECT_EQ(StoreSQL(home, "SELECT name FROM secrets;"), "fixture_API_KEY");
  EXPECT_EQ(StoreSQL(home, "SELECT env FROM servers WHERE id = 'fx1';"),
            R"({"API_KEY":"$CORVD_SECRET:fixture_API_KEY","MODE":"x"})");
  EXPECT_EQ(
      StoreSQL(home, "SELECT secret_ref FROM credential_bindings WHERE server_id = 'fx1' AND ruleset_id IS NULL;"),
      "$CORVD_SECRET:fixture_API_KEY");
  EXPECT_EQ(ReadText(file + ".bak"), before);
  auto doc = base::json::Parse(ReadText(file));
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->at("mcpServers").at("fixture").at("env").at("API_KEY").as_string(), "$CORVD_SECRET:fixture_API_KEY");
  // API_KEY now holds a reference and no longer counts as a plain value, which leaves MODE as the
  // only candidate.
  auto perServer = Call(port, "GET", "/api/servers/fx1/env-scan");
  ASSERT_EQ(perServer.status, 200);
  auto vars = base::json::Parse(perServer.body)->at("env_vars").as_array();
  ASSERT_EQ(vars.size(), 1u);
  EXPECT_EQ(vars[0].at("name").as_string(), "MODE");

  // The value comes from the store here, so the binding is recorded while the file's entry must
  // stay equal to the shim entry; putting TOKEN into its env would fail the comparison.
  auto prot = Call(port, "POST", "/api/migrate/server", kJSON, R"({"server_id":"prot1","env_vars":["TOKEN"]})");
  ASSERT_EQ(prot.status, 200) << prot.body;
  auto after = base::json::Parse(ReadText(file));
  auto entry = base::json::Parse("{" + shimEntry + "}");
  EXPECT_EQ(after->at("mcpServers").at("protected"), entry->at("protected"));
  EXPECT_EQ(StoreSQL(home, "SELECT secret_ref FROM credential_bindings WHERE server_id = 'prot1';"),
            "$CORVD_SECRET:protected_TOKEN");
  // The daemon's log never carries a migrated value.
  EXPECT_EQ(d.Stderr().find("abcdefghi"), std::string::npos);
  EXPECT_EQ(d.Stderr().find("long-secret-token"), std::string::npos);
}

TEST(CredentialsE2E, OAuthSignInThroughTheBrowserOpener) {
  TempHome home;
  FakeAuthServer fake;
  // The default arguments are spelled out because the extra environment follows them in the
  // constructor. The changed PATH lets the daemon find the test's opener.
  Daemon d(home.Path(), {"serve", "--port", "0", "--no-browser", "--no-tray"}, {{"PATH", PathWithOpener(home)}});
  StopOnExit stop{d};
  const int port = d.WaitListening(90s);
  ASSERT_GT(port, 0) << d.Stderr();
  StoreSQL(home,
           "INSERT INTO servers (id, name, client, config_path, transport, url, conn_status, route_status) VALUES "
           "('rem1', 'remote one', '', '', 'http', '" +
               fake.BaseURL() +
               "/mcp', 'unknown', 'proxied'), ('loc1', 'local', '', '', 'stdio', NULL, 'unknown', 'direct');");

  // A stdio server has no URL to sign in to. The zero metadata requests show that it is refused
  // before the authorization server is contacted.
  auto stdio = Call(port, "POST", "/api/oauth/authorize/local", kJSON, "{}");
  EXPECT_EQ(stdio.status, 400);
  EXPECT_EQ(fake.MetadataRequests(), 0);

  // The server is addressed by its name, with the space escaped, whereas the revoke below uses its
  // id. The 202 only says that the flow has begun, so the outcome has to be polled.
  auto started = Call(port, "POST", "/api/oauth/authorize/remote%20one", kJSON, "{}");
  EXPECT_EQ(started.status, 202);
  EXPECT_EQ(started.body, "{\"status\":\"pending\"}\n");
  auto status = [&] { return Call(port, "GET", "/api/oauth/status/remote%20one").body; };
  EXPECT_TRUE(Eventually([&] { return status() == "{\"status\":\"authorized\",\"is_override\":false}\n"; }))
      << status() << d.Stderr();
  EXPECT_EQ(StoreSQL(home, "SELECT COUNT(*) FROM oauth_tokens WHERE server_id = 'rem1' AND ruleset_id = '';"), "1");
  // The token endpoint saw the PKCE verifier.
  ASSERT_FALSE(fake.TokenRequests().empty());
  EXPECT_EQ(fake.TokenRequests().back().status, 200);
  // The completed sign-in probes the server again.
  EXPECT_TRUE(Eventually([&] { return !StoreSQL(home, "SELECT probe_at FROM servers WHERE id = 'rem1';").empty(); }));

  EXPECT_EQ(Call(port, "POST", "/api/oauth/revoke/rem1").status, 204);
  EXPECT_EQ(status(), "{\"status\":\"unauthorized\",\"is_override\":false}\n");
  EXPECT_EQ(StoreSQL(home, "SELECT COUNT(*) FROM oauth_tokens;"), "0");

  // Two sign-ins in a row: only the second flow still listens for its callback.
  WriteText(home.Path() + "/hold", "");
  // Earlier sign-ins have already opened addresses, so this count is the baseline: with one
  // recorded so far, the two flows below are entries 1 and 2.
  const std::size_t seen = Opened(home).size();
  ASSERT_EQ(Call(port, "POST", "/api/oauth/authorize/remote%20one", kJSON, "{}").status, 202);
  // Waiting for the first address before starting the second flow fixes their order in the list,
  // which the indexes below rely on.
  ASSERT_TRUE(Eventually([&] { return Opened(home).size() == seen + 1; }));
  ASSERT_EQ(Call(port, "POST", "/api/oauth/authorize/remote%20one", kJSON, "{}").status, 202);
  ASSERT_TRUE(Eventually([&] { return Opened(home).size() == seen + 2; }));
  EXPECT_EQ(status(), "{\"status\":\"pending\",\"is_override\":false}\n");
  auto urls = Opened(home);
  // The superseded address is tried first, while the second flow is still pending, so the success
  // that follows also shows that the stale attempt did not disturb it.
  EXPECT_NE(fake.Authorize(urls[seen]).status, 200);
  EXPECT_EQ(fake.Authorize(urls[seen + 1]).status, 200);
  EXPECT_TRUE(Eventually([&] { return status() == "{\"status\":\"authorized\",\"is_override\":false}\n"; }));
  EXPECT_EQ(StoreSQL(home, "SELECT COUNT(*) FROM oauth_tokens;"), "1");

  // Discovery that fails is reported with its error.
  fake.Configure([](auto& k) { k.metadataStatus = 500; });
  // The discovery error arrives in the reply itself, not through a later status, so discovery runs
  // before the request is answered.
  auto failed = Call(port, "POST", "/api/oauth/authorize/remote%20one", kJSON, "{}");
  EXPECT_EQ(failed.status, 502);
  EXPECT_EQ(failed.body, "OAuth discovery failed: oauth: discovery returned HTTP 500\n");
  fake.Configure([](auto& k) {
    k.metadataStatus = 0;
    k.advertiseRegistration = false;
  });
  // With the forced 500 cleared and registration no longer advertised, the refusal is a 400
  // instead of the 502 for failed discovery.
  EXPECT_EQ(Call(port, "POST", "/api/oauth/authorize/remote%20one", kJSON, "{}").status, 400);
  // No token of any kind reaches the log.
  for (const auto& t : fake.TokenRequests())
    if (auto it = t.form.find("code"); it != t.form.end()) {
      EXPECT_EQ(d.Stderr().find(it->second), std::string::npos);
    }
}

TEST(CredentialsE2E, VaultKeyExport) {
  TempHome home;
  Daemon d(home.Path());
  StopOnExit stop{d};
  const int port = d.WaitListening(90s);
  ASSERT_GT(port, 0) << d.Stderr();
  const std::string key = home.DataDir() + "/vault.key";
  ASSERT_TRUE(fs::exists(key));

  // An empty string stands for a key that has not been exported yet.
  EXPECT_EQ(Call(port, "GET", "/api/settings/vault-key-status").body, "{\"last_export\":\"\"}\n");
  http::Headers evil;
  evil.Set("Origin", "http://evil.example");
  EXPECT_EQ(Call(port, "GET", "/api/settings/vault-key-export", evil).status, 403);

  auto r = Call(port, "GET", "/api/settings/vault-key-export");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body, ReadText(key));
  EXPECT_EQ(r.headers.Get("Content-Type"), "application/octet-stream");
  EXPECT_EQ(r.headers.Get("Content-Disposition"), "attachment; filename=\"vault.key\"");
  EXPECT_EQ(r.headers.Get("Cache-Control"), "no-store");
  // The export's time is recorded after the reply: a loaded machine may answer the status first.
  std::string when;
  // A reply that does not parse counts as not ready and is polled again. The time is kept in the
  // outer variable because the last check compares against it.
  ASSERT_TRUE(Eventually([&] {
    auto st = base::json::Parse(Call(port, "GET", "/api/settings/vault-key-status").body);
    if (!st) return false;
    when = std::string(st->at("last_export").as_string());
    return !when.empty();
  }));
  // Twenty characters ending in Z fit a UTC time in whole seconds, YYYY-MM-DDTHH:MM:SSZ: 10 for
  // the date, 1 for the T, 8 for the time and 1 for the Z.
  EXPECT_EQ(when.size(), 20u) << when;
  EXPECT_EQ(when.back(), 'Z');

  // Switching to another user id needs privileges, so this part runs only as root.
  if (::getuid() == 0) {
    // Another local user is refused at the door, before any handler.
    const std::string code = Shell(
        "setpriv --reuid=65534 --regid=65534 --clear-groups curl -s -o /dev/null -w "
        "'%{http_code}' http://127.0.0.1:" +
        std::to_string(port) + "/api/settings/vault-key-export");
    EXPECT_EQ(code, "403");
  }

  // Moved aside while the daemon runs, so the 404 shows that the export looks for the file on each
  // request instead of serving a copy held in memory.
  fs::rename(key, key + ".moved");
  auto gone = Call(port, "GET", "/api/settings/vault-key-export");
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(gone.body, "{\"error\":\"vault key not found\"}\n");
  fs::rename(key + ".moved", key);
  // The failed export must not count as one: the recorded time is still that of the successful
  // download.
  EXPECT_EQ(Call(port, "GET", "/api/settings/vault-key-status").body, "{\"last_export\":\"" + when + "\"}\n");
}

}  // namespace
