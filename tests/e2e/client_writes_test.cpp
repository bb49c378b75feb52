// The user's client files against the real daemon when something races with corvd's write: an
// editor's save that lands between the read and the rename is kept, and a kill between a one-file
// write and its store commit (at the start's move, in a client's Restore) ends at before or
// after. The races are landed by the daemon's write pause, never by timing. And what is given back
// after a move is the user's own bytes.
#include <signal.h>

#include <chrono>
#include <future>

#include "servers_harness.hpp"

using namespace corvd;
using namespace corvd::testing;
using namespace corvd::testing::servers;
using namespace std::chrono_literals;

namespace {

constexpr const char* kDefaultRuleset = "00000000-0000-0000-0000-000000000000";

class ClientWrites : public ServersE2E {
 protected:
  void SetUp() override {
    ServersE2E::SetUp();
    pause_ = Home() + "/pause";
    fs::create_directories(pause_);
  }
  // The daemon stops the first time it reaches the moment ("replace" or "written") for file.
  std::vector<std::pair<std::string, std::string>> PauseAt(const std::string& moment, const std::string& file) {
    return {{"CORVD_TEST_PAUSE", moment}, {"CORVD_TEST_PAUSE_DIR", pause_}, {"CORVD_TEST_PAUSE_PATH", file}};
  }
  // Starts without waiting for the listener: the pause may come before it.
  void Launch(const std::vector<std::pair<std::string, std::string>>& extraEnv) {
    const char* path = std::getenv("PATH");
    std::vector<std::pair<std::string, std::string>> env{{"PATH", bin_ + ":" + (path ? path : "/usr/bin:/bin")},
                                                         {"XDG_CONFIG_HOME", Home() + "/.config"}};
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    daemon_ = std::make_unique<Daemon>(
        home_.Path(), std::vector<std::string>{"serve", "--port", "0", "--no-browser", "--no-tray"}, env, Program());
  }
  bool Paused() {
    return Eventually([&] { return fs::exists(pause_ + "/paused"); }, 120s);
  }
  void Go() { WriteText(pause_ + "/go", ""); }
  void Kill() {
    daemon_->Signal(SIGKILL);
    daemon_->WaitExit(30s);
  }
  void Stop() {
    daemon_->Signal(SIGTERM);
    ASSERT_EQ(daemon_->WaitExit(30s), 0) << daemon_->Stderr();
  }
  int Journals() {
    std::error_code ec;
    int n = 0;
    for (auto it = fs::directory_iterator(home_.DataDir() + "/batches", ec); !ec && it != fs::directory_iterator();
         ++it)
      ++n;
    return n;
  }
  // An active project at folder, bound to the default ruleset and to "work".
  std::string BindProject(const std::string& folder) {
    auto r = Api("POST", "/api/projects", R"({"path":")" + folder + R"(","ruleset_id":")" + kDefaultRuleset + "\"}");
    EXPECT_EQ(r.status, 201) << r.body;
    const std::string id = Text(ParseJSON(r.body).at("id"));
    EXPECT_EQ(Api("POST", "/api/projects/" + id + "/rulesets", R"({"ruleset_id":"work"})").status, 201);
    return id;
  }
  void Protect(const std::string& name) {
    ASSERT_FALSE(IdOf(name).empty()) << name << "\n" << daemon_->Stderr();
    auto r = Api("POST", "/api/servers/" + IdOf(name) + "/protect");
    ASSERT_EQ(r.status, 200) << name << ": " << r.body;
  }
  Reply ProtectAcrossASave(const std::string& from, const std::string& to, std::string& saved, std::string& id);
  void GiveMode(const std::string& name) {
    auto r = Api("PUT", "/api/rulesets/work/servers/" + IdOf(name) + "/bulk-mode", R"({"mode":"approval"})");
    ASSERT_EQ(r.status, 200) << r.body;
  }

  std::string pause_;
};

std::string FileWith(const boost::json::object& servers) {
  return base::json::Marshal(boost::json::object{{"mcpServers", servers}});
}

// Written by hand, as a user lays it out; a place's own bytes must come back as they were.
const std::string kClaude = R"({
  "numStartups": 3,
  "mcpServers": {
    "c1":   { "command": "/nonexistent/c1",
              "args": [ "--stdio",   "--name=caf\u00e9 déjà" ] },
    "mine": {"command": "/nonexistent/m"}
  },
  "theme": "dark"
}
)";

// Protects Claude Code's c1 of kClaude while a save that puts `to` for `from` lands as corvd holds
// the new bytes ready; the protect's reply.
Reply ClientWrites::ProtectAcrossASave(const std::string& from, const std::string& to, std::string& saved,
                                       std::string& id) {
  const std::string claude = Home() + "/.claude.json";
  WriteText(claude, kClaude);
  Start(PauseAt("replace", claude));
  id = IdOf("c1");
  EXPECT_FALSE(id.empty()) << daemon_->Stderr();
  auto protect = std::async(std::launch::async, [&] { return Api("POST", "/api/servers/" + id + "/protect"); });
  EXPECT_TRUE(Paused()) << daemon_->Stderr();
  saved = kClaude;
  saved.replace(saved.find(from), from.size(), to);
  WriteText(claude, saved);
  Go();
  return protect.get();
}

TEST_F(ClientWrites, AnEditorsSaveBetweenReadAndRenameIsKept) {
  const std::string claude = Home() + "/.claude.json";
  std::string saved, id;
  auto r = ProtectAcrossASave("\"numStartups\": 3", "\"numStartups\": 4", saved, id);
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string now = Slurp(claude);
  EXPECT_NE(now.find("\"numStartups\": 4"), std::string::npos) << now;
  EXPECT_EQ(Text(Entries(claude).at("c1").at("command")), ShimLink()) << now;
  EXPECT_TRUE(daemon_->WaitFor(claude + " changed since it was read; read again", 5s)) << daemon_->Stderr();
  // Given back: the save stays, and the entry is the user's own bytes.
  ASSERT_EQ(Api("POST", "/api/servers/" + id + "/proxy-restore").status, 200);
  EXPECT_EQ(Slurp(claude), saved);
}

// A save that changes the very entry being protected lands while corvd holds the shim ready: the
// protection is not written from the entry it read; it stops and says so, and the save stays.
TEST_F(ClientWrites, ASaveThatChangesTheEntryBeingProtectedStopsTheProtect) {
  const std::string claude = Home() + "/.claude.json";
  std::string saved, id;
  auto r = ProtectAcrossASave("/nonexistent/c1", "/nonexistent/c2", saved, id);
  EXPECT_NE(r.status, 200) << r.body;
  EXPECT_NE(r.body.find("changed while it was being written"), std::string::npos) << r.body;
  EXPECT_EQ(Slurp(claude), saved);
  EXPECT_EQ(Column("c1", "route_status"), "direct");
  EXPECT_EQ(Query("SELECT COUNT(*) FROM client_entries WHERE routed = 1"), "0");
  // The Restores find nothing of theirs to give back: the user's entry stays.
  EXPECT_EQ(Api("POST", "/api/clients/claude-code/eject").status, 200);
  EXPECT_EQ(Slurp(claude), saved);
}

// The user renames a protected entry while corvd runs: the record follows the file, so after a
// restart it still runs with its environment, and the Restore gives it back under its new name.
TEST_F(ClientWrites, AProtectedEntryRenamedWhileRunningIsGivenBackUnderItsNewName) {
  const std::string claude = Home() + "/.claude.json";
  const std::string text = R"({"mcpServers": {"c1": {"command": "/nonexistent/c1", "args": ["--stdio"],)"
                           R"( "env": {"API_KEY": "sk-live-abcdef123456", "MODE": "fast"}}}})";
  WriteText(claude, text);
  Start();
  Protect("c1");
  const std::string id = IdOf("c1");
  std::string renamed = Slurp(claude);
  ASSERT_NE(renamed.find("\"c1\""), std::string::npos) << renamed;
  renamed.replace(renamed.find("\"c1\""), 4, "\"c9\"");
  WriteText(claude, renamed);
  ASSERT_TRUE(Eventually(
      [&] { return Query("SELECT name || ':' || routed || ':' || server_id FROM client_entries") == "c9:1:" + id; },
      30s))
      << Query("SELECT * FROM client_entries") << daemon_->Stderr();
  EXPECT_NE(Query("SELECT original FROM client_entries WHERE name='c9'"), "");
  // And a copy of it under another name is recorded with what the protection kept.
  auto doc = ParseJSON(Slurp(claude));
  auto& servers = doc.as_object()["mcpServers"].as_object();
  servers["c8"] = servers["c9"];
  WriteText(claude, base::json::Marshal(doc));
  ASSERT_TRUE(Eventually(
      [&] { return Query("SELECT routed || ':' || server_id FROM client_entries WHERE name='c8'") == "1:" + id; }, 30s))
      << Query("SELECT * FROM client_entries") << daemon_->Stderr();
  EXPECT_EQ(Query("SELECT COUNT(DISTINCT original) FROM client_entries"), "1");

  daemon_->Signal(SIGTERM);
  ASSERT_EQ(daemon_->WaitExit(30s), 0) << daemon_->Stderr();
  Start();
  EXPECT_EQ(Query("SELECT group_concat(name || ':' || routed, ' ') FROM (SELECT * FROM client_entries ORDER BY name)"),
            "c8:1 c9:1");
  auto r = ApiJSON("POST", "/api/clients/claude-code/eject");
  EXPECT_EQ(r.at("ejected"), 2) << r;
  // Each given back under the name it has now, with its environment.
  auto own = ParseJSON(text).at("mcpServers").at("c1");
  EXPECT_EQ(ParseJSON(Slurp(claude)), ParseJSON(FileWith({{"c9", own}, {"c8", own}}))) << Slurp(claude);
  EXPECT_EQ(Query("SELECT COUNT(*) FROM servers WHERE id='" + id + "'"), "0");
}

// Protected c1 with a mode in "work", the project bound: at the next start its entry moves out of
// ~/.claude.json into the project's .mcp.json, a change of one file and then the store's.
class MovedAtStart : public ClientWrites {
 protected:
  void SetUp() override {
    ClientWrites::SetUp();
    claude_ = Home() + "/.claude.json";
    project_ = Home() + "/work";
    fs::create_directories(project_);
    WriteText(claude_, kClaude);
  }
  void ProtectAndBind() {
    Start();
    Protect("c1");
    protected_ = Slurp(claude_);
    ASSERT_TRUE(ExecSQL("INSERT INTO rulesets (id, name) VALUES ('work', 'Work')"));
    GiveMode("c1");
    projectId_ = BindProject(project_);
    Stop();
  }
  bool MovedOut() {
    return !Entries(claude_).contains("c1") && Entries(claude_).contains("mine") &&
           Query("SELECT COUNT(*) FROM client_entries WHERE name='c1' AND moved_entry IS NOT NULL") == "1";
  }

  std::string claude_, project_, projectId_, protected_;
};

TEST_F(MovedAtStart, AKillBetweenTheFileAndTheCommitEndsBeforeOrAfter) {
  ProtectAndBind();
  Launch(PauseAt("written", claude_));
  ASSERT_TRUE(Paused()) << daemon_->Stderr();
  // The file is written, the store not yet: the moment a kill used to split.
  ASSERT_FALSE(Entries(claude_).contains("c1"));
  Kill();
  EXPECT_EQ(Journals(), 1);

  Start();
  ASSERT_TRUE(daemon_->WaitFor("corvd: ruleset injection: moved \"c1\"", 30s)) << daemon_->Stderr();
  EXPECT_TRUE(daemon_->Stderr().find("put back as they were before") != std::string::npos) << daemon_->Stderr();
  EXPECT_TRUE(Eventually([&] { return MovedOut(); }, 30s)) << Slurp(claude_);
  EXPECT_TRUE(Entries(project_ + "/.mcp.json").contains("c1")) << Slurp(project_ + "/.mcp.json");
  EXPECT_EQ(Journals(), 0);

  // And when the project goes, the entry is back where it was.
  ASSERT_EQ(Api("DELETE", "/api/projects/" + projectId_).status / 100, 2);
  EXPECT_TRUE(Eventually([&] { return Slurp(claude_) == protected_; }, 30s)) << Slurp(claude_);
}

TEST_F(MovedAtStart, GivenBackAfterAMoveAsTheUserWroteIt) {
  ProtectAndBind();
  Start();
  ASSERT_TRUE(Eventually([&] { return MovedOut(); }, 30s)) << Slurp(claude_) << daemon_->Stderr();
  // The client's Restore gives the moved entry back: its own bytes, escapes and all.
  auto r = ApiJSON("POST", "/api/clients/claude-code/eject");
  EXPECT_EQ(r.at("ejected"), 1) << r;
  EXPECT_EQ(Slurp(claude_), kClaude);
}

// Cursor's Restore of two entries is one change of one file: a kill between the file and the store
// settles both entries to one side.
TEST_F(ClientWrites, AKillInAClientsRestoreOfTwoEntriesSettlesBoth) {
  const std::string cursor = Home() + "/.cursor/mcp.json";
  const std::string text =
      R"({"mcpServers": {"k1": {"command": "/nonexistent/k1"}, "k2": {"command": "/nonexistent/k2"}}})";
  WriteText(cursor, text);
  Start();
  Protect("k1");
  Protect("k2");
  const std::string shims = Slurp(cursor);
  Stop();
  Start(PauseAt("written", cursor));
  // The reply never comes: the daemon is killed while it waits.
  auto restore = std::async(std::launch::async, [&] { return Api("POST", "/api/clients/cursor/eject"); });
  ASSERT_TRUE(Paused()) << daemon_->Stderr();
  ASSERT_EQ(Slurp(cursor), text);  // both written, the store not yet
  Kill();
  (void)restore.get();

  Start();
  // Before: both still ours, both rows still protected.
  EXPECT_EQ(Slurp(cursor), shims);
  EXPECT_EQ(Query("SELECT COUNT(*) FROM client_entries WHERE routed = 1"), "2");
  EXPECT_EQ(Journals(), 0);
  // And the Restore then gives both back.
  auto r = ApiJSON("POST", "/api/clients/cursor/eject");
  EXPECT_EQ(r.at("ejected"), 2) << r;
  EXPECT_EQ(Slurp(cursor), text);
}

}  // namespace
