// Which entries of the user's files are the daemon's is what it recorded writing, never how an
// entry looks; a server is everything that makes it behave; and what a change ends is seen when it
// ends. Each case is met as a user meets it: a real daemon over real client and project files.
#include <chrono>

#include "servers_harness.hpp"

using namespace corvd;
using namespace corvd::testing;
using namespace corvd::testing::servers;
using namespace std::chrono_literals;

namespace {

boost::json::object Entry(const std::string& command, boost::json::object env = {}) {
  boost::json::object e{{"command", command}, {"args", boost::json::array{"--stdio"}}};
  if (!env.empty()) e["env"] = std::move(env);
  return e;
}

std::string FileWith(const std::string& key, const boost::json::object& servers) {
  return base::json::Marshal(boost::json::object{{key, servers}});
}

class ClientRecordE2E : public ServersE2E {
 protected:
  void SetUp() override {
    ServersE2E::SetUp();
    claude_ = Home() + "/.claude.json";
    cursor_ = Home() + "/.cursor/mcp.json";
    project_ = Home() + "/proj";
    fs::create_directories(project_);
  }
  void Restart() {
    daemon_->Signal(SIGTERM);
    ASSERT_EQ(daemon_->WaitExit(30s), 0) << daemon_->Stderr();
    Start();
  }
  void Protect(const std::string& id) {
    auto r = Api("POST", "/api/servers/" + id + "/protect");
    ASSERT_EQ(r.status, 200) << r.body;
  }
  // An active project at folder whose default ruleset is "work", which gives id a mode.
  std::string ProjectOnWork(const std::string& folder, const std::string& id) {
    EXPECT_TRUE(ExecSQL("INSERT OR IGNORE INTO rulesets (id, name) VALUES ('work', 'Work')"));
    auto r = Api("POST", "/api/projects", R"({"path":")" + folder + R"(","ruleset_id":"work"})");
    EXPECT_EQ(r.status, 201) << r.body;
    // Creating a project syncs nothing; the mode given afterwards syncs the ruleset's projects.
    auto m = Api("PUT", "/api/rulesets/work/servers/" + id + "/bulk-mode", R"({"mode":"approval"})");
    EXPECT_EQ(m.status, 200) << m.body;
    auto made = ParseJSON(r.body);
    return made.is_object() && made.as_object().contains("id") ? Text(made.at("id")) : "";
  }

  std::string claude_, cursor_, project_;
};

// Two clients list "db" with the same command and arguments but another database each: two
// servers, each client's entry starting its own, each with its own environment.
TEST_F(ClientRecordE2E, TheSameProgramWithAnotherEnvironmentIsAnotherServer) {
  WriteText(claude_, FileWith("mcpServers", {{"db", Entry("/nonexistent/db", {{"DB_NAME", "one"}})}}));
  WriteText(cursor_, FileWith("mcpServers", {{"db", Entry("/nonexistent/db", {{"DB_NAME", "two"}})}}));
  Start();
  ASSERT_TRUE(daemon_->WaitFor("corvd: discovered ", 60s)) << daemon_->Stderr();
  EXPECT_EQ(Query("SELECT COUNT(*) FROM servers WHERE command = '/nonexistent/db'"), "2");
  const std::string claudeRow = Query("SELECT server_id FROM client_entries WHERE client = 'claude-code'");
  const std::string cursorRow = Query("SELECT server_id FROM client_entries WHERE client = 'cursor'");
  ASSERT_FALSE(claudeRow.empty());
  ASSERT_FALSE(cursorRow.empty());
  EXPECT_NE(claudeRow, cursorRow);
  EXPECT_EQ(Query("SELECT env FROM servers WHERE id = '" + claudeRow + "'"), R"({"DB_NAME":"one"})");
  EXPECT_EQ(Query("SELECT env FROM servers WHERE id = '" + cursorRow + "'"), R"({"DB_NAME":"two"})");

  // Protected, each file starts the shim of its own server, which keeps its own environment.
  Protect(claudeRow);
  Protect(cursorRow);
  EXPECT_EQ(Text(Entries(claude_).at("db").at("env").at("CORVD_SERVER_ID")), claudeRow) << Slurp(claude_);
  EXPECT_EQ(Text(Entries(cursor_).at("db").at("env").at("CORVD_SERVER_ID")), cursorRow) << Slurp(cursor_);
  Restart();
  ASSERT_TRUE(daemon_->WaitFor("corvd: discovered ", 60s)) << daemon_->Stderr();
  EXPECT_EQ(Query("SELECT COUNT(*) FROM servers WHERE command = '/nonexistent/db' OR orig_command = "
                  "'/nonexistent/db'"),
            "2");
  EXPECT_NE(Query("SELECT orig_env FROM servers WHERE id = '" + claudeRow + "'").find(R"("DB_NAME":"one")"),
            std::string::npos);
  EXPECT_NE(Query("SELECT orig_env FROM servers WHERE id = '" + cursorRow + "'").find(R"("DB_NAME":"two")"),
            std::string::npos);
}

// A local server of the user's answering at http://127.0.0.1:N/mcp/ in a project's file is theirs:
// it survives the start of a project the daemon writes into, and every Restore.
TEST_F(ClientRecordE2E, AUsersLocalServerAtALoopbackMcpAddressIsTheirs) {
  WriteText(claude_, FileWith("mcpServers", {{"c1", Entry("/nonexistent/c1")}}));
  const std::string projectFile = project_ + "/.mcp.json";
  const std::string mine =
      "{\n  \"mcpServers\": {\n    \"local\": {\"type\": \"http\", \"url\": \"http://127.0.0.1:8001/mcp/\"}\n  }\n}\n";
  WriteText(projectFile, mine);
  Start();
  const std::string c1 = IdOf("c1");
  ASSERT_FALSE(c1.empty()) << daemon_->Stderr();
  Protect(c1);
  ProjectOnWork(project_, c1);
  Restart();
  ASSERT_TRUE(Eventually([&] { return Entries(projectFile).contains("c1"); }, 30s)) << Slurp(projectFile);
  EXPECT_EQ(Text(Entries(projectFile).at("local").at("url")), "http://127.0.0.1:8001/mcp/") << Slurp(projectFile);

  ASSERT_EQ(Api("POST", "/api/clients/claude-code/eject").status, 200);
  Restart();
  ASSERT_TRUE(daemon_->WaitFor("corvd: discovered ", 60s)) << daemon_->Stderr();
  EXPECT_TRUE(Eventually([&] { return !Entries(projectFile).contains("c1"); }, 30s)) << Slurp(projectFile);
  EXPECT_EQ(Text(Entries(projectFile).at("local").at("url")), "http://127.0.0.1:8001/mcp/") << Slurp(projectFile);
}

// The user's own "db" in the project's file, and a ruleset server "db" of the daemon's with a mode
// in the project's default ruleset: the user's entry stays through the bind, a restart and the
// project's deletion; the daemon makes no file it has nothing to write into and leaves no copy.
TEST_F(ClientRecordE2E, TheUsersProjectEntryUnderARulesetServersNameStaysTheirs) {
  WriteText(claude_, FileWith("mcpServers", {{"db", Entry("/nonexistent/theirs")}}));
  const std::string projectFile = project_ + "/.mcp.json";
  const std::string mine = "{\"mcpServers\": {\"db\": {\"command\": \"/home/me/db-server\"}}}\n";
  WriteText(projectFile, mine);
  Start();
  const std::string db = Query("SELECT id FROM servers WHERE command = '/nonexistent/theirs'");
  ASSERT_FALSE(db.empty()) << daemon_->Stderr();
  Protect(db);
  const std::string pid = ProjectOnWork(project_, db);
  EXPECT_TRUE(daemon_->WaitFor("is the user's own entry; left as it is", 30s)) << daemon_->Stderr();
  Restart();
  ASSERT_TRUE(daemon_->WaitFor("corvd: discovered ", 60s)) << daemon_->Stderr();
  EXPECT_EQ(Slurp(projectFile), mine);

  ASSERT_EQ(Api("DELETE", "/api/projects/" + pid).status, 204);
  Restart();
  ASSERT_TRUE(daemon_->WaitFor("corvd: discovered ", 60s)) << daemon_->Stderr();
  EXPECT_EQ(Slurp(projectFile), mine);
  // Nothing else of the daemon's in the user's folder: no copies, no files for other clients.
  for (const char* left : {"/.mcp.json.bak", "/.cursor", "/.vscode"}) EXPECT_FALSE(fs::exists(project_ + left)) << left;
}

// The user's own `corvd tools-serve` entry in a project's .mcp.json looks like one of corvd's, but
// no record says corvd wrote it: the server's Restore and Claude Code's Restores (keeping the
// servers or not) leave it as it is.
TEST_F(ClientRecordE2E, TheUsersOwnToolsServerEntryStaysThroughEveryRestore) {
  WriteText(claude_, FileWith("mcpServers", {{"c1", Entry("/nonexistent/c1")}}));
  const std::string projectFile = project_ + "/.mcp.json";
  const boost::json::object tools{{"command", Program()}, {"args", boost::json::array{"tools-serve", "--stdio"}}};
  WriteText(projectFile, FileWith("mcpServers", {{"tools", tools}}));
  Start();
  const std::string c1 = IdOf("c1");
  ASSERT_FALSE(c1.empty()) << daemon_->Stderr();
  Protect(c1);
  ProjectOnWork(project_, c1);
  ASSERT_TRUE(Eventually([&] { return Entries(projectFile).contains("c1"); }, 30s)) << daemon_->Stderr();
  auto kept = [&] {
    auto servers = Entries(projectFile);
    return servers.contains("tools") && servers.at("tools") == tools;
  };
  auto r = Api("POST", "/api/servers/" + c1 + "/proxy-restore");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(kept()) << Slurp(projectFile);
  Protect(c1);
  for (const std::string body : {R"({"keep_servers":true})", "{}"}) {
    r = Api("POST", "/api/clients/claude-code/eject", body);
    EXPECT_EQ(r.status, 200) << body << ": " << r.body;
    EXPECT_TRUE(kept()) << body << ": " << Slurp(projectFile);
  }
}

// A project whose default ruleset gives a mode to a server only Claude Code lists: the sync writes
// it into .mcp.json alone, and removing the mode leaves nothing behind.
TEST_F(ClientRecordE2E, TheSyncWritesOnlyForClientsThatListTheServer) {
  WriteText(claude_, FileWith("mcpServers", {{"c1", Entry("/nonexistent/c1")}}));
  WriteText(cursor_, FileWith("mcpServers", {{"k1", Entry("/nonexistent/k1")}}));
  Start();
  const std::string c1 = IdOf("c1");
  ASSERT_FALSE(c1.empty()) << daemon_->Stderr();
  Protect(c1);
  ProjectOnWork(project_, c1);
  const std::string projectFile = project_ + "/.mcp.json";
  ASSERT_TRUE(Eventually([&] { return Entries(projectFile).contains("c1"); }, 30s)) << daemon_->Stderr();
  EXPECT_FALSE(fs::exists(project_ + "/.cursor")) << Slurp(project_ + "/.cursor/mcp.json");
  EXPECT_FALSE(fs::exists(project_ + "/.vscode"));
  EXPECT_FALSE(fs::exists(projectFile + ".bak"));

  ASSERT_EQ(Api("DELETE", "/api/rulesets/work/servers/" + c1 + "/mode").status / 100, 2);
  EXPECT_TRUE(Eventually([&] { return !fs::exists(projectFile); }, 30s)) << Slurp(projectFile) << daemon_->Stderr();
  EXPECT_TRUE(fs::is_empty(project_));
}

// A project folder deleted while the daemon runs: the entry moved out of the client's own file for
// it is back at once, not at the next start.
TEST_F(ClientRecordE2E, AProjectFolderDeletedWhileRunningGivesItsMovedEntriesBack) {
  WriteText(claude_, FileWith("mcpServers", {{"c1", Entry("/nonexistent/c1")}, {"mine", Entry("/nonexistent/m")}}));
  Start();
  const std::string c1 = IdOf("c1");
  ASSERT_FALSE(c1.empty()) << daemon_->Stderr();
  Protect(c1);
  const std::string protectedFile = Slurp(claude_);
  ASSERT_TRUE(ExecSQL("INSERT INTO rulesets (id, name) VALUES ('work', 'Work')"));
  ASSERT_EQ(Api("PUT", "/api/rulesets/work/servers/" + c1 + "/bulk-mode", R"({"mode":"approval"})").status, 200);
  auto r = Api("POST", "/api/projects",
               R"({"path":")" + project_ + R"(","ruleset_id":"00000000-0000-0000-0000-000000000000"})");
  ASSERT_EQ(r.status, 201) << r.body;
  const std::string pid = Text(ParseJSON(r.body).at("id"));
  ASSERT_EQ(Api("POST", "/api/projects/" + pid + "/rulesets", R"({"ruleset_id":"work"})").status, 201);
  Restart();
  ASSERT_TRUE(Eventually([&] { return !Entries(claude_).contains("c1"); }, 30s)) << daemon_->Stderr();

  fs::remove_all(project_);
  EXPECT_TRUE(Eventually([&] { return ParseJSON(Slurp(claude_)) == ParseJSON(protectedFile); }, 10s))
      << Slurp(claude_) << "\n"
      << daemon_->Stderr();
  EXPECT_EQ(Query("SELECT COUNT(*) FROM client_entries WHERE moved_entry IS NOT NULL"), "0");
}

// The first start of this version over a project file an earlier version wrote shims into without
// a record: the one naming no server goes at once, the other once the project goes.
TEST_F(ClientRecordE2E, EarlierVersionsProjectShimsGoByTheirRecord) {
  WriteText(claude_, FileWith("mcpServers", {{"c1", Entry("/nonexistent/c1")}}));
  Start();
  const std::string c1 = IdOf("c1");
  ASSERT_FALSE(c1.empty()) << daemon_->Stderr();
  Protect(c1);
  const std::string pid = ProjectOnWork(project_, c1);
  const std::string projectFile = project_ + "/.mcp.json";
  ASSERT_TRUE(Eventually([&] { return Entries(projectFile).contains("c1"); }, 30s)) << daemon_->Stderr();
  daemon_->Signal(SIGTERM);
  ASSERT_EQ(daemon_->WaitExit(30s), 0);
  // As an earlier version leaves them: its shims unrecorded, one for a server long gone.
  const std::string shim = ShimLink();
  WriteText(projectFile, R"({"mcpServers": {"c1": {"command": ")" + shim + R"(", "args": ["--server", ")" + c1 +
                             R"("]}, "old": {"command": ")" + shim +
                             R"(", "args": ["--server", "gone-id"]}, "mine": {"command": "node"}}})");
  ASSERT_TRUE(
      ExecSQL("DELETE FROM synced_entries; DELETE FROM injected_entries; DELETE FROM settings WHERE key IN "
              "('migration.injected_entries_recorded', 'migration.synced_entries_recorded')"));
  Start();
  EXPECT_TRUE(Eventually([&] { return !Entries(projectFile).contains("old"); }, 30s)) << Slurp(projectFile);
  EXPECT_TRUE(Entries(projectFile).contains("c1"));
  ASSERT_EQ(Api("DELETE", "/api/projects/" + pid).status, 204);
  EXPECT_TRUE(Eventually([&] { return !Entries(projectFile).contains("c1"); }, 30s)) << Slurp(projectFile);
  EXPECT_TRUE(Entries(projectFile).contains("mine"));
}

}  // namespace
