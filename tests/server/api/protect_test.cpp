// Protection and its undoing over a real store, vault and client file in a temporary HOME: a
// protection whose vault or store write fails reports it and leaves the client file as it was;
// both ways of undoing (the server's Restore and the client's) give back the file byte for byte,
// its mode included, and a row goes only once its entry is back.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/json.hpp"
#include "configwriter/document.hpp"
#include "db/queries_vaults.hpp"
#include "db/test_store.hpp"
#include "discovery/descriptor_registry.hpp"
#include "discovery/discovery.hpp"
#include "http/response_writer.hpp"
#include "secrets/store.hpp"
#include "server/server.hpp"
#include "support/temp_dir.hpp"

using namespace corvd;

namespace {

struct Reply {
  int status = 0;
  std::string body;
};

std::string Slurp(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

unsigned Mode(const std::string& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// A client file as the client itself writes it (two-space indentation, no final newline): a
// stdio server with an empty "env", a streamable-HTTP server, one with a credential in its
// environment, one never protected, and members of the client's own.
std::string ClientFileText() {
  auto doc = base::json::Parse(R"({
    "numStartups": 3,
    "mcpServers": {
      "local": {"type": "stdio", "command": "node", "args": ["server.js", "--port=0"], "env": {}},
      "remote": {"type": "http", "url": "http://127.0.0.1:1/mcp"},
      "keyed": {"command": "node", "args": ["k.js"], "env": {"API_KEY": "sk-abcdefghijklmnopqrstuvwx", "MODE": "x"}},
      "mine": {"command": "python3", "args": ["-m", "mine"], "env": {"LEVEL": "2"}}
    },
    "theme": "dark"
  })");
  EXPECT_TRUE(doc);
  return configwriter::EncodeDocument(*doc);
}

class Protection : public corvd::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    homeOverride_ = std::make_unique<corvd::testing::HomeOverride>(home_.Path());
    discovery::ClearSharedRegistry();
    file_ = discovery::GlobalConfigPath("claude-code");
    ASSERT_FALSE(file_.empty());
    original_ = ClientFileText();
    std::filesystem::create_directories(std::filesystem::path(file_).parent_path());
    std::ofstream(file_, std::ios::binary) << original_;
    ::chmod(file_.c_str(), 0644);

    key_.fill(0x33);
    vault_ = std::make_unique<secrets::SecretStore>(db_->Write(), key_);
    ASSERT_TRUE(W<db::VaultQueries>().EnsureDefaultVault(ctx_));
    server::Deps deps;
    deps.addr = "127.0.0.1:9123";
    deps.database = db_.get();
    deps.secretStore = vault_.get();
    auto [router, srv] = server::New(std::move(deps));
    router_ = std::move(router);
    srv_ = std::move(srv);

    AddServer("s-local", "local", "direct", file_, "stdio", "claude-code");
    AddPlace("s-local", "claude-code", file_, "local", false);
    Exec(R"(UPDATE servers SET command = 'node', args = '["server.js","--port=0"]', env = '{}' WHERE id = 's-local')");
    AddServer("s-remote", "remote", "direct", file_, "http", "claude-code");
    AddPlace("s-remote", "claude-code", file_, "remote", false);
    Exec("UPDATE servers SET url = 'http://127.0.0.1:1/mcp' WHERE id = 's-remote'");
    AddServer("s-keyed", "keyed", "direct", file_, "stdio", "claude-code");
    AddPlace("s-keyed", "claude-code", file_, "keyed", false);
    Exec(R"(UPDATE servers SET command = 'node', args = '["k.js"]',
            env = '{"API_KEY":"sk-abcdefghijklmnopqrstuvwx","MODE":"x"}' WHERE id = 's-keyed')");
    AddServer("s-mine", "mine", "direct", file_, "stdio", "claude-code");
    AddPlace("s-mine", "claude-code", file_, "mine", false);
    Exec(
        R"(UPDATE servers SET command = 'python3', args = '["-m","mine"]', env = '{"LEVEL":"2"}' WHERE id = 's-mine')");
  }
  void TearDown() override {
    srv_->WaitBackground(std::chrono::steady_clock::now() + std::chrono::seconds(10));
    router_.reset();
    srv_.reset();
    vault_.reset();
    discovery::ClearSharedRegistry();
    homeOverride_.reset();
    StoreTest::TearDown();
  }
  Reply Do(const std::string& method, const std::string& target, std::string body = {}) {
    auto req = http::NewRequest(method, target, std::move(body));
    EXPECT_TRUE(req);
    req->host = "localhost";
    req->peer.remoteAddr = "127.0.0.1:1";
    http::ResponseRecorder rec;
    router_->ServeHTTP(rec, *req);
    return {rec.status == 0 ? 200 : rec.status, rec.body};
  }
  boost::json::object Entry(const std::string& name) {
    auto doc = base::json::Parse(Slurp(file_));
    if (!doc) return {};
    const auto* e = doc->at("mcpServers").as_object().if_contains(name);
    return e && e->is_object() ? e->as_object() : boost::json::object();
  }
  void ProtectBoth() {
    for (const char* id : {"s-local", "s-remote", "s-keyed"}) {
      auto r = Do("POST", std::string("/api/servers/") + id + "/protect");
      ASSERT_EQ(r.status, 200) << id << ": " << r.body;
    }
    ASSERT_EQ(Entry("local").at("env").at("CORVD_SERVER_ID"), "s-local");
    ASSERT_EQ(Entry("remote").at("env").at("CORVD_SERVER_ID"), "s-remote");
    ASSERT_FALSE(Entry("remote").contains("url"));
    // The credential went to the vault: neither the row nor the kept entry holds it in clear.
    ASSERT_EQ(Int("SELECT COUNT(*) FROM client_entries WHERE original IS NOT NULL"), 3);
    EXPECT_EQ(Int("SELECT COUNT(*) FROM client_entries WHERE original LIKE '%sk-abc%'"), 0);
    EXPECT_EQ(Int("SELECT COUNT(*) FROM servers WHERE env LIKE '%sk-abc%' OR orig_env LIKE '%sk-abc%'"), 0);
    EXPECT_EQ(Slurp(file_).find("sk-abc"), std::string::npos);
  }

  corvd::testing::TempHome home_;
  std::unique_ptr<corvd::testing::HomeOverride> homeOverride_;
  std::string file_;
  std::string original_;
  secrets::Key key_;
  std::unique_ptr<secrets::SecretStore> vault_;
  std::unique_ptr<http::Router> router_;
  std::unique_ptr<server::Server> srv_;
};

TEST_F(Protection, AFailedVaultOrStoreWriteIsReportedAndLeavesTheClientFile) {
  struct Case {
    std::string name;
    std::string trigger;  // what makes the write fail
    std::string want;     // the start of the reply's text
  };
  const Case cases[] = {
      {"vault", "CREATE TRIGGER refuse BEFORE INSERT ON secrets BEGIN SELECT RAISE(ABORT, 'vault is full'); END",
       "vault: store \"api_key\": "},
      {"route status",
       "CREATE TRIGGER refuse BEFORE UPDATE OF route_status ON servers BEGIN SELECT RAISE(ABORT, 'refused'); END",
       "store: route status: "},
      {"saved launch data",
       "CREATE TRIGGER refuse BEFORE UPDATE OF orig_command ON servers BEGIN SELECT RAISE(ABORT, 'refused'); END",
       "store: saved launch data: "},
      {"launch data with references",
       "CREATE TRIGGER refuse BEFORE UPDATE OF args ON servers BEGIN SELECT RAISE(ABORT, 'refused'); END",
       "store: launch data with references: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A credential in the arguments, so that protection moves one into the vault.
    Exec(R"(UPDATE servers SET args = '["server.js","--api-key=sk-abcdefghijklmnopqrstuvwx"]' WHERE id = 's-local')");
    Exec(c.trigger);
    auto r = Do("POST", "/api/servers/s-local/protect");
    EXPECT_EQ(r.status, 500) << r.body;
    // The store refuses before any file is written: the reply is the refusal and nothing more.
    EXPECT_EQ(r.body, c.want + (c.name == "vault" ? "vault is full" : "refused") + "\n");
    EXPECT_EQ(Slurp(file_), original_);
    EXPECT_EQ(Mode(file_), 0644u);
    EXPECT_EQ(Text("SELECT route_status FROM servers WHERE id = 's-local'"), "direct");
    EXPECT_EQ(Text("SELECT args FROM servers WHERE id = 's-local'"),
              R"(["server.js","--api-key=sk-abcdefghijklmnopqrstuvwx"])");
    EXPECT_EQ(Int("SELECT COUNT(*) FROM servers WHERE id = 's-local' AND orig_command IS NOT NULL"), 0);
    EXPECT_EQ(Int("SELECT COUNT(*) FROM client_state WHERE restart_required = 1"), 0);
    Exec("DROP TRIGGER refuse");
  }
  // With nothing refusing, the same protection succeeds.
  auto r = Do("POST", "/api/servers/s-local/protect");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Text("SELECT route_status FROM servers WHERE id = 's-local'"), "shim");
  EXPECT_EQ(Text("SELECT args FROM servers WHERE id = 's-local'"),
            R"(["server.js","--api-key=$CORVD_SECRET:api_key"])");
}

TEST_F(Protection, BothWaysOfUndoingGiveBackTheFileByteForByte) {
  struct Case {
    std::string name;
    bool rowsKept;
  };
  for (const Case& c : {Case{"server", true}, Case{"client", false}}) {
    SCOPED_TRACE(c.name);
    ProtectBoth();
    ASSERT_NE(Slurp(file_), original_);
    EXPECT_EQ(Mode(file_), 0644u);
    if (c.name == "server") {
      for (const char* id : {"s-local", "s-remote", "s-keyed"}) {
        auto r = Do("POST", std::string("/api/servers/") + id + "/proxy-restore");
        ASSERT_EQ(r.status, 200) << id << ": " << r.body;
      }
    } else {
      auto r = Do("POST", "/api/clients/claude-code/eject");
      ASSERT_EQ(r.status, 200) << r.body;
      EXPECT_EQ(r.body, R"({"client_id":"claude-code","ejected":3,"skipped":0})"
                        "\n");
    }
    EXPECT_EQ(Slurp(file_), original_);
    EXPECT_EQ(Mode(file_), 0644u);
    EXPECT_EQ(Int("SELECT COUNT(*) FROM servers WHERE id IN ('s-local', 's-remote', 's-keyed')"), c.rowsKept ? 3 : 0);
    EXPECT_EQ(Int("SELECT COUNT(*) FROM client_entries WHERE original IS NOT NULL"), 0);
    EXPECT_EQ(Int("SELECT COUNT(*) FROM settings WHERE key = 'protect.restoring_ids' AND value != '[]'"), 0);
    // The server that was never protected is neither touched nor forgotten.
    EXPECT_EQ(Int("SELECT COUNT(*) FROM servers WHERE id = 's-mine'"), 1);
    if (c.rowsKept)
      Exec(R"(UPDATE servers SET orig_command = NULL, orig_args = NULL, orig_env = NULL,
              env = '{"API_KEY":"sk-abcdefghijklmnopqrstuvwx","MODE":"x"}' WHERE id = 's-keyed')");
  }
}

// A removal that gives the client its entry back gives it back as the Restores do.
TEST_F(Protection, ARemovalWithTheEntryGivenBackGivesBackTheFileByteForByte) {
  ProtectBoth();
  for (const char* id : {"s-local", "s-remote", "s-keyed"}) {
    auto r = Do("DELETE", std::string("/api/servers/") + id + "?action=restore_direct");
    ASSERT_EQ(r.status, 200) << id << ": " << r.body;
  }
  EXPECT_EQ(Slurp(file_), original_);
  EXPECT_EQ(Mode(file_), 0644u);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM servers WHERE id IN ('s-local', 's-remote', 's-keyed')"), 0);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM settings WHERE key = 'protect.restoring_ids' AND value != '[]'"), 0);
}

TEST_F(Protection, ARowGoesOnlyWithItsEntry) {
  ProtectBoth();
  // Nothing says any longer where the remote server was: no kept entry, no address, no copy.
  Exec("UPDATE client_entries SET original = NULL WHERE server_id = 's-remote'");
  Exec("UPDATE servers SET url = NULL WHERE id = 's-remote'");
  std::filesystem::remove(file_ + ".bak");
  auto r = Do("POST", "/api/clients/claude-code/eject");
  ASSERT_EQ(r.status, 200) << r.body;
  auto v = base::json::Parse(r.body);
  ASSERT_TRUE(v) << r.body;
  EXPECT_EQ(v->at("ejected"), 2);
  EXPECT_EQ(v->at("skipped"), 1);
  ASSERT_EQ(v->at("errors").as_array().size(), 1u);
  EXPECT_TRUE(std::string(v->at("errors").as_array()[0].as_string()).starts_with("remote: ")) << r.body;
  EXPECT_EQ(Int("SELECT COUNT(*) FROM servers WHERE id = 's-local'"), 0);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM servers WHERE id = 's-remote'"), 1);
  EXPECT_EQ(base::json::Marshal(Entry("local")),
            R"({"type":"stdio","command":"node","args":["server.js","--port=0"],"env":{}})");
  EXPECT_EQ(Entry("remote").at("env").at("CORVD_SERVER_ID"), "s-remote");
  // Removing it with its entry given back is refused the same way: the row stays.
  r = Do("DELETE", "/api/servers/s-remote?action=restore_direct");
  EXPECT_EQ(r.status, 500) << r.body;
  EXPECT_NE(r.body.find("failed to restore the client entry: "), std::string::npos) << r.body;
  EXPECT_EQ(Int("SELECT COUNT(*) FROM servers WHERE id = 's-remote'"), 1);
  EXPECT_EQ(Entry("remote").at("env").at("CORVD_SERVER_ID"), "s-remote");
}

TEST_F(Protection, AClientWithNothingProtectedRestoresNothing) {
  auto r = Do("POST", "/api/clients/claude-code/eject");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"client_id":"claude-code","ejected":0,"skipped":0})"
                    "\n");
  EXPECT_EQ(Slurp(file_), original_);
  EXPECT_FALSE(std::filesystem::exists(file_ + ".bak"));
  EXPECT_EQ(Int("SELECT COUNT(*) FROM servers WHERE id LIKE 's-%'"), 4);
}

}  // namespace
