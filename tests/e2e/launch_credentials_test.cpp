// A server is started with its credentials' values whoever starts it: a program that exits
// unless its token is the real one is served when registered by hand, moved into the vault at
// start, protected from a client file and installed from the catalogue, each again after a
// restart; a remote server that needs its API key as a bearer is served when connected from the
// catalogue; a reference to a secret the vault lacks fails the set-up with the secret's name.
#include <poll.h>

#include <algorithm>

#include "daemon.hpp"
#include "db/queries_registry.hpp"
#include "echo_served.hpp"
#include "home_store.hpp"
#include "shim_run.hpp"

using namespace corvd;
using namespace corvd::testing;
using namespace corvd::testing::servers;
using namespace std::chrono_literals;

namespace {

// A token the scanner takes for one, so every road moves it into the vault.
const std::string kToken = "ghp_R3alT0kenF0rTheTestOnlyAbCdEfGh012345";
const std::string kEcho =
    R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"echo","arguments":{"message":"hi"}}})";
const std::string kEchoed = R"({"jsonrpc":"2.0","id":2,"result":{"content":[{"type":"text","text":"hi"})";

// The shell text of a program that exits unless NT_TOKEN is the real token, then serves as the
// fixture server ("$1").
std::string CheckingScript() {
  return "[ \"$NT_TOKEN\" = '" + kToken + "' ] || { echo 'bad credentials' >&2; exit 1; }; exec \"$1\" stdio";
}

std::vector<std::string> CheckingArgs() {
  return {"-c", CheckingScript(), "sh", mcp::testing::FixtureServer()};
}

std::string JSONList(const std::vector<std::string>& list) {
  boost::json::array a;
  for (const auto& s : list) a.emplace_back(s);
  return base::json::Marshal(a);
}

class LaunchE2E : public EchoServedE2E {
 protected:
  void Restart() {
    daemon_->Signal(SIGTERM);
    ASSERT_EQ(daemon_->WaitExit(std::chrono::seconds(60)), 0) << daemon_->Stderr();
    Start();
  }
  std::string ShimAnswer(const std::string& id) {
    return RunShim(Home(), id, ShimSession(kEcho), std::chrono::seconds(60)).second;
  }
};

TEST_F(LaunchE2E, AServerThatChecksItsTokenIsServedFromEveryRoadAndAfterARestart) {
  // Found in a client's file, with the token in plaintext; protected below.
  WriteText(Home() + "/.cursor/mcp.json", R"({"mcpServers":{"prot":{"command":"/bin/sh","args":)" +
                                              JSONList(CheckingArgs()) + R"(,"env":{"NT_TOKEN":")" + kToken +
                                              R"("}}}})");
  // A routed row holding the token in plaintext, which the start moves into the vault.
  {
    auto store = OpenStore(home_);
    ASSERT_TRUE(store);
    InsertStdioServer(*store, "scrubbed", "/bin/sh", CheckingArgs(), {{"NT_TOKEN", kToken}}, "proxied");
  }
  // The package runner the catalogue's entry is started with: it runs the same check (its own
  // arguments, the package's words, give way to the fixture's path).
  WriteText(bin_ + "/npx", "#!/bin/sh\nset -- \"" + mcp::testing::FixtureServer() + "\"\n" + CheckingScript() + "\n");
  fs::permissions(bin_ + "/npx", fs::perms::owner_all);
  Start();
  ASSERT_TRUE(daemon_->WaitFor("gateway: scrub: migrated 1 credential(s) to vault for server \"scrubbed\"", 30s))
      << daemon_->Stderr();

  // Registered by hand: served at once, without a restart.
  boost::json::object reg{{"name", "reg"}, {"command", "/bin/sh"}, {"env", {{"NT_TOKEN", kToken}}}};
  boost::json::array regArgs;
  for (const auto& a : CheckingArgs()) regArgs.emplace_back(a);
  reg["args"] = std::move(regArgs);
  auto registered = Api("POST", "/api/servers", base::json::Marshal(reg));
  ASSERT_EQ(registered.status, 201) << registered.body;
  const std::string regId = IdOf("reg");
  ASSERT_FALSE(regId.empty());
  EXPECT_EQ(NotServed(regId), "");

  const std::string protId = IdOf("prot");
  ASSERT_FALSE(protId.empty()) << daemon_->Stderr();
  auto protect = Api("POST", "/api/servers/" + protId + "/protect");
  ASSERT_EQ(protect.status, 200) << protect.body;

  auto install = Api(
      "POST", "/api/registry/install",
      R"({"registry_id":"npm/@modelcontextprotocol/server-everything","server_name":"inst","credentials":{"NT_TOKEN":")" +
          kToken + R"("},"target_clients":[]})");
  ASSERT_EQ(install.status, 200) << install.body;
  const std::string instId = IdOf("inst");
  ASSERT_FALSE(instId.empty());

  for (const auto& id : {regId, protId, instId, std::string("scrubbed")}) EXPECT_EQ(NotServed(id), "") << id;
  for (const auto& id : {protId, instId}) EXPECT_NE(ShimAnswer(id).find(kEchoed), std::string::npos) << id;
  // The token is kept in the vault only.
  EXPECT_EQ(Query("SELECT COUNT(*) FROM servers WHERE instr(coalesce(env,''), '" + kToken +
                  "') > 0 OR instr(coalesce(orig_env,''), '" + kToken + "') > 0"),
            "0");

  Restart();
  for (const auto& id : {regId, protId, instId, std::string("scrubbed")}) EXPECT_EQ(NotServed(id), "") << id;
  for (const auto& id : {protId, instId}) EXPECT_NE(ShimAnswer(id).find(kEchoed), std::string::npos) << id;
  EXPECT_EQ(daemon_->Stderr().find("$CORVD_SECRET:"), std::string::npos) << daemon_->Stderr();
}

// A node program serving a remote MCP server that needs "Authorization: Bearer <key>".
class KeyedUpstream {
 public:
  explicit KeyedUpstream(const std::string& key) {
    base::ProcessOptions opts;
    opts.argv = {"node", SourceDir() + "/tests/fixtures/gateway/keyed_upstream.mjs", key};
    opts.stdoutMode = base::Stdio::Pipe;
    opts.stderrMode = base::Stdio::Inherit;
    auto p = base::Process::Start(opts);
    if (!p) return;
    proc_ = std::move(*p);
    std::string line;
    auto until = std::chrono::steady_clock::now() + 15s;
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < until) {
      pollfd pfd{proc_->StdoutFd(), POLLIN, 0};
      if (::poll(&pfd, 1, 200) <= 0) continue;
      char buf[64];
      ssize_t n = ::read(proc_->StdoutFd(), buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, static_cast<size_t>(n));
    }
    port_ = std::atoi(line.c_str());
  }
  ~KeyedUpstream() {
    if (proc_ && !proc_->Exited()) {
      (void)proc_->Kill();
      (void)proc_->Wait();
    }
  }
  int Port() const { return port_; }
  boost::json::value Counts() const { return ParseJSON(Call(port_, "GET", "/_fake/refused").body); }

 private:
  std::unique_ptr<base::Process> proc_;
  int port_ = 0;
};

TEST_F(LaunchE2E, ARemoteServerConnectedFromTheCatalogueWithItsKeyIsServed) {
  if (Shell("command -v node").empty()) GTEST_SKIP() << "node is not installed (run scripts/setup)";
  const std::string key = "sk-live-Rem0teKeyOfTheTest0123456789";
  KeyedUpstream upstream(key);
  ASSERT_GT(upstream.Port(), 0);
  const std::string cursor = Home() + "/.cursor/mcp.json";
  WriteText(cursor, R"({"mcpServers":{}})");
  Start();
  {
    auto store = db::Open(base::Context::Background(), home_.DataDir() + "/corvd.db");
    ASSERT_TRUE(store);
    db::UpsertV1EntryParams p;
    p.id = "io.test/keyed";
    p.name = "Keyed";
    p.description = "Keyed server";
    p.version = "1.0.0";
    p.remotes_json = R"([{"url_direct":"http://127.0.0.1:)" + std::to_string(upstream.Port()) +
                     R"(/mcp","transport":"streamable_http","authentication_method":"api_key"}])";
    ASSERT_TRUE(db::RegistryQueries((*store)->Write()).UpsertV1Entry(base::Context::Background(), p));
  }
  auto connect = Api("POST", "/api/registry/connect",
                     R"({"registry_id":"io.test/keyed","server_name":"keyed","api_key":")" + key +
                         R"(","target_clients":[{"client":"cursor","config_path":")" + cursor + R"("}]})");
  ASSERT_EQ(connect.status, 200) << connect.body;
  const std::string id = Text(ParseJSON(connect.body).at("server_id"));
  ASSERT_FALSE(id.empty());

  EXPECT_EQ(NotServed(id), "");
  EXPECT_NE(ShimAnswer(id).find(kEchoed), std::string::npos);
  Restart();
  EXPECT_EQ(NotServed(id), "");
  // Every request the gateway (its set-up, its sessions and its probe) sent carried the key.
  auto counts = upstream.Counts();
  EXPECT_EQ(counts.at("refused").as_int64(), 0) << counts;
  EXPECT_GT(counts.at("served").as_int64(), 0) << counts;
}

TEST_F(LaunchE2E, AReferenceToAMissingSecretFailsTheSetUpWithItsName) {
  {
    auto store = OpenStore(home_);
    ASSERT_TRUE(store);
    InsertStdioServer(
        *store, "miss", "/bin/sh",
        {"-c", "echo started >>\"$1\"; exec \"$2\" stdio", "sh", Home() + "/starts", mcp::testing::FixtureServer()},
        {{"NT_TOKEN", "$CORVD_SECRET:never_set"}}, "direct");
  }
  Start();
  const std::string why =
      "server \"miss\" requires secret \"never_set\" but it is not set in the vault — store it on the dashboard's "
      "Vaults page or in the TUI's Vault tab (corvd tui)";
  ASSERT_TRUE(daemon_->WaitFor("gateway: skip \"miss\" (miss): " + why, 30s)) << daemon_->Stderr();
  auto list = ParseJSON(Api("GET", "/api/servers").body);
  bool found = false;
  for (const auto& s : list.as_array()) {
    if (Text(s.at("id")) != "miss") continue;
    found = true;
    EXPECT_EQ(Text(s.at("setup_status")), "failed") << s;
    EXPECT_EQ(Text(s.at("setup_error")), why) << s;
  }
  EXPECT_TRUE(found);
  std::string quoted = why;
  for (std::size_t pos = 0; (pos = quoted.find('"', pos)) != std::string::npos; pos += 2) quoted.insert(pos, "\\");
  EXPECT_NE(ShimAnswer("miss").find(quoted), std::string::npos);
  EXPECT_NE(NotServed("miss"), "");
  // Nothing was started with the reference's text.
  EXPECT_FALSE(fs::exists(Home() + "/starts"));
}

// A secret renamed while its server runs: the row names the new secret, and the running gateway
// starts new sessions with it, without a restart: /mcp, the shim and a probe alike.
TEST_F(LaunchE2E, ARenamedSecretKeepsItsServerServedWithoutARestart) {
  Start();
  ASSERT_EQ(Api("POST", "/api/secrets", R"({"name":"tok_old","value":")" + kToken + R"("})").status, 201);
  boost::json::object reg{{"name", "ren"}, {"command", "/bin/sh"}, {"env", {{"NT_TOKEN", "$CORVD_SECRET:tok_old"}}}};
  boost::json::array regArgs;
  for (const auto& a : CheckingArgs()) regArgs.emplace_back(a);
  reg["args"] = std::move(regArgs);
  ASSERT_EQ(Api("POST", "/api/servers", base::json::Marshal(reg)).status, 201);
  const std::string id = IdOf("ren");
  ASSERT_FALSE(id.empty());
  ASSERT_EQ(NotServed(id), "");

  auto renamed = Api("PATCH", "/api/secrets/tok_old/rename", R"({"name":"tok_new"})");
  ASSERT_EQ(renamed.status, 204) << renamed.body;
  EXPECT_NE(Column("ren", "env").find("$CORVD_SECRET:tok_new"), std::string::npos) << Column("ren", "env");
  for (int i = 0; i < 2; ++i) EXPECT_EQ(NotServed(id), "") << i;
  EXPECT_NE(ShimAnswer(id).find(kEchoed), std::string::npos);
  auto probe = Api("GET", "/api/servers/" + id + "/probe");
  EXPECT_EQ(probe.status, 200) << probe.body;
  EXPECT_EQ(probe.body.find("tok_old"), std::string::npos) << probe.body;
  EXPECT_EQ(daemon_->Stderr().find("requires secret \"tok_old\""), std::string::npos) << daemon_->Stderr();
}

// A client's HTTP entry with its key in a header: discovery keeps the header, protection moves the
// key into the vault (the row and the entry kept for undoing hold the reference), and the gateway
// calls the server with it.
TEST_F(LaunchE2E, AnHTTPEntryKeepsItsHeadersThroughDiscoveryProtectAndACall) {
  if (Shell("command -v node").empty()) GTEST_SKIP() << "node is not installed (run scripts/setup)";
  const std::string key = "sk-live-HeaderKeyOfTheTest0123456789";
  KeyedUpstream upstream(key);
  ASSERT_GT(upstream.Port(), 0);
  const std::string cursor = Home() + "/.cursor/mcp.json";
  WriteText(cursor, R"({"mcpServers":{"keyed":{"url":"http://127.0.0.1:)" + std::to_string(upstream.Port()) +
                        R"(/mcp","headers":{"Authorization":"Bearer )" + key + R"(","X-Trace":"on"}}}})");
  Start();
  const std::string id = IdOf("keyed");
  ASSERT_FALSE(id.empty()) << daemon_->Stderr();
  // The row holds the entry's headers as the client file has them.
  auto headers = ParseJSON(Column("keyed", "headers"));
  ASSERT_TRUE(headers.is_object()) << Column("keyed", "headers");
  EXPECT_EQ(Text(headers.at("Authorization")), "Bearer " + key);

  auto protect = Api("POST", "/api/servers/" + id + "/protect");
  ASSERT_EQ(protect.status, 200) << protect.body;
  headers = ParseJSON(Column("keyed", "headers"));
  ASSERT_TRUE(headers.is_object()) << Column("keyed", "headers");
  const std::string auth = Text(headers.at("Authorization"));
  EXPECT_TRUE(auth.starts_with("Bearer $CORVD_SECRET:")) << auth;
  EXPECT_EQ(Text(headers.at("X-Trace")), "on");
  // The key is in the vault only: not in the row, the entry kept for undoing, or the file.
  EXPECT_EQ(Query("SELECT COUNT(*) FROM servers WHERE instr(headers, '" + key + "') > 0"), "0");
  EXPECT_EQ(Query("SELECT COUNT(*) FROM client_entries WHERE instr(original, '" + key + "') > 0"), "0");
  EXPECT_EQ(Query("SELECT COUNT(*) FROM client_entries WHERE instr(original, '$CORVD_SECRET:') > 0"), "1");
  EXPECT_EQ(Slurp(cursor).find(key), std::string::npos);

  EXPECT_EQ(NotServed(id), "");
  EXPECT_NE(ShimAnswer(id).find(kEchoed), std::string::npos);
  auto counts = upstream.Counts();
  EXPECT_EQ(counts.at("refused").as_int64(), 0) << counts;
  EXPECT_GT(counts.at("served").as_int64(), 0) << counts;
}

}  // namespace
