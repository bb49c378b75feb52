// The first start after an earlier version: what that version left in the user's client files is
// settled by the store's record of it, and a second start changes nothing more. The store and the
// files are made as the earlier version left them, then the real daemon starts over them.
#include <chrono>

#include "servers_harness.hpp"

using namespace corvd;
using namespace corvd::testing;
using namespace corvd::testing::servers;
using namespace std::chrono_literals;

namespace {

constexpr const char* kUpgradeSetting = "migration.earlier_client_moves";

boost::json::object Entry(const std::string& command) {
  return {{"command", command}, {"args", boost::json::array{"--stdio"}}};
}

std::string FileWith(const std::string& key, const boost::json::object& servers) {
  return base::json::Marshal(boost::json::object{{key, servers}});
}

class ClientUpgradeE2E : public ServersE2E {
 protected:
  void SetUp() override {
    ServersE2E::SetUp();
    claude_ = Home() + "/.claude.json";
    cursor_ = Home() + "/.cursor/mcp.json";
  }
  void Stop() {
    daemon_->Signal(SIGTERM);
    ASSERT_EQ(daemon_->WaitExit(30s), 0) << daemon_->Stderr();
    daemon_.reset();
  }
  // The entry the earlier version wrote when it protected a server: the shim, and in its
  // environment what it stands in for (never the server's own environment).
  boost::json::object EarlierShim(const std::string& id, const std::string& name, const std::string& client,
                                  const std::string& command) {
    return {{"command", ShimLink()},
            {"args", boost::json::array{"--server", id}},
            {"env",
             {{"CORVD_GATEWAY_URL", "http://127.0.0.1:8765"},
              {"CORVD_SERVER_ID", id},
              {"CORVD_SERVER_NAME", name},
              {"CORVD_ORIG_COMMAND", command},
              {"CORVD_ORIG_ARGS", R"(["--stdio"])"},
              {"CORVD_ORIG_ENV", "{}"},
              {"CORVD_CLIENT", client}}}};
  }
  // VSCodium's "free", protected, as the earlier version leaves it: the shim moved into VS Code's
  // file, VSCodium's file emptied with its copy kept beside it, and the store naming VS Code's
  // file as the place.
  // keptOriginal false: the earlier version kept no entry (it did so when a credential would have
  // stayed in clear in it).
  void LeaveVSCodiumMovedIntoVSCode(const boost::json::object& free = Entry("/nonexistent/free"),
                                    bool keptOriginal = true) {
    code_ = Home() + "/.config/Code/User/mcp.json";
    codium_ = Home() + "/.config/VSCodium/User/mcp.json";
    const std::string codiumOwn =
        free == Entry("/nonexistent/free")
            ? "{\n  \"servers\": {\n    \"free\": {\n      \"command\": \"/nonexistent/free\",\n"
              "      \"args\": [\"--stdio\"]\n    }\n  }\n}\n"
            : FileWith("servers", {{"free", free}});
    WriteText(code_, FileWith("servers", {{"editor", Entry("/nonexistent/editor")}}));
    WriteText(codium_, codiumOwn);
    Start();
    freeId_ = IdOf("free");
    ASSERT_FALSE(freeId_.empty()) << daemon_->Stderr();
    ASSERT_EQ(Api("POST", "/api/servers/" + freeId_ + "/protect").status, 200);
    freeShim_ = Entries(codium_, "servers").at("free");
    // The earlier version kept the client's entry itself, its credentials as vault references.
    auto kept = ParseJSON(Query("SELECT original FROM client_entries WHERE server_id = '" + freeId_ + "'"));
    ASSERT_TRUE(kept.is_object() && kept.as_object().contains("kept_entry")) << kept;
    const std::string original = keptOriginal ? "'" + base::json::Marshal(kept.at("kept_entry")) + "'" : "NULL";
    Stop();

    WriteText(code_, FileWith("servers", {{"editor", Entry("/nonexistent/editor")}, {"free", freeShim_}}));
    WriteText(codium_, "{\n  \"servers\": {}\n}");
    WriteText(codium_ + ".bak", codiumOwn);
    ASSERT_TRUE(ExecSQL("UPDATE client_entries SET config_path = '" + code_ + "', original = " + original +
                        " WHERE server_id = '" + freeId_ + "'; UPDATE servers SET config_path = '" + code_ +
                        "' WHERE id = '" + freeId_ + "'"));
  }
  // Whether the earlier move is undone: the shim back in VSCodium's file and out of VS Code's, and
  // the store naming VSCodium's file.
  bool VSCodiumHasItBack() {
    return ParseJSON(Slurp(code_)) == ParseJSON(FileWith("servers", {{"editor", Entry("/nonexistent/editor")}})) &&
           Entries(codium_, "servers").if_contains("free") != nullptr &&
           Entries(codium_, "servers").at("free") == freeShim_ &&
           Query("SELECT config_path FROM client_entries WHERE server_id = '" + freeId_ + "'") == codium_ &&
           Query("SELECT config_path FROM servers WHERE id = '" + freeId_ + "'") == codium_;
  }
  std::string Journals() { return Shell("ls " + home_.DataDir() + "/batches 2>/dev/null | wc -l"); }

  // The first start of this version, stopped the first time its writer reaches the moment
  // ("replace" or "written") for file; it goes on once Go is called.
  void LaunchUpgradedPausedAt(const std::string& moment, const std::string& file) {
    ASSERT_TRUE(ExecSQL(std::string("DELETE FROM settings WHERE key = '") + kUpgradeSetting + "'"));
    fs::create_directories(Pause());
    const char* path = std::getenv("PATH");
    daemon_ = std::make_unique<Daemon>(
        Home(), std::vector<std::string>{"serve", "--port", "0", "--no-browser", "--no-tray"},
        std::vector<std::pair<std::string, std::string>>{{"PATH", bin_ + ":" + (path ? path : "/usr/bin:/bin")},
                                                         {"XDG_CONFIG_HOME", Home() + "/.config"},
                                                         {"CORVD_TEST_PAUSE", moment},
                                                         {"CORVD_TEST_PAUSE_DIR", Pause()},
                                                         {"CORVD_TEST_PAUSE_PATH", file}},
        Program());
    ASSERT_TRUE(Eventually([&] { return fs::exists(Pause() + "/paused"); }, 120s)) << daemon_->Stderr();
  }
  void Go() {
    WriteText(Pause() + "/go", "");
    port_ = daemon_->WaitListening(120s);
    ASSERT_GT(port_, 0) << daemon_->Stderr();
    ASSERT_TRUE(daemon_->WaitFor("corvd: discovered ", 60s)) << daemon_->Stderr();
  }
  std::string Pause() const { return Home() + "/pause"; }

  // Starts as the first start of this version over what the test left.
  void StartUpgraded() {
    ASSERT_TRUE(ExecSQL(std::string("DELETE FROM settings WHERE key = '") + kUpgradeSetting + "'"));
    Start();
    ASSERT_TRUE(daemon_->WaitFor("corvd: discovered ", 60s)) << daemon_->Stderr();
  }

  std::string claude_, cursor_;
  std::string code_, codium_, freeId_;
  boost::json::value freeShim_;
};

// The earlier version deleted servers listed by Claude Code and Cursor by taking them out of Claude
// Code's file only: Cursor's entries start the shim for servers the store no longer has, and Claude
// Code lists another server under one of those names since. Each is known again under its own id
// (the one whose name is taken under a free name), and Cursor's Restore gives Cursor both back.
TEST_F(ClientUpgradeE2E, CursorEntriesNamingDeletedServersComeBackByCursorsRestore) {
  const std::string claudeOwn = FileWith("mcpServers", {{"db", Entry("/nonexistent/theirs")}});
  WriteText(claude_, claudeOwn);
  WriteText(cursor_, FileWith("mcpServers", {{"mine", Entry("/nonexistent/mine")}}));
  Start();
  Stop();
  const std::string gone = "0b5e1b1c-6f6f-4d2e-9a52-2a0c7d1e9f00", lone = "7d0c4f3e-1a2b-4c5d-8e9f-0a1b2c3d4e5f";
  WriteText(cursor_, FileWith("mcpServers", {{"mine", Entry("/nonexistent/mine")},
                                             {"db", EarlierShim(gone, "db", "cursor", "/nonexistent/db")},
                                             {"lone", EarlierShim(lone, "lone", "cursor", "/nonexistent/lone")}}));
  ASSERT_EQ(Query("SELECT COUNT(*) FROM servers WHERE id IN ('" + gone + "', '" + lone + "')"), "0");
  StartUpgraded();

  // Known again under their own ids, protected, their places Cursor's.
  EXPECT_EQ(Query("SELECT name || ':' || route_status FROM servers WHERE id = '" + gone + "'"), "db (Cursor):shim")
      << daemon_->Stderr();
  EXPECT_EQ(Query("SELECT name || ':' || route_status FROM servers WHERE id = '" + lone + "'"), "lone:shim");
  EXPECT_NE(daemon_->Stderr().find("registry: \"db\" found again from its shim entry in " + cursor_ +
                                   " (protected, without its environment); stored as \"db (Cursor)\""),
            std::string::npos)
      << daemon_->Stderr();
  for (const auto& [id, name] : {std::pair{gone, "db"}, std::pair{lone, "lone"}})
    EXPECT_EQ(Query("SELECT client || ':' || name || ':' || routed FROM client_entries WHERE server_id = '" + id + "'"),
              std::string("cursor:") + name + ":1");

  auto r = Api("POST", "/api/clients/cursor/eject");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(ParseJSON(r.body).at("ejected"), 2) << r.body;
  EXPECT_EQ(ParseJSON(Slurp(cursor_)), ParseJSON(FileWith("mcpServers", {{"mine", Entry("/nonexistent/mine")},
                                                                         {"db", Entry("/nonexistent/db")},
                                                                         {"lone", Entry("/nonexistent/lone")}})))
      << Slurp(cursor_);
  EXPECT_EQ(Slurp(claude_), claudeOwn);

  // A second start leaves Cursor's own entries as they are.
  const std::string restored = Slurp(cursor_);
  Stop();
  Start();
  ASSERT_TRUE(daemon_->WaitFor("corvd: discovered ", 60s)) << daemon_->Stderr();
  EXPECT_EQ(Slurp(cursor_), restored);
}

// The earlier version protected a server of VSCodium's file by moving it into VS Code's, and
// recorded only VS Code's file; the copy it kept of VSCodium's file shows the entry stood there.
TEST_F(ClientUpgradeE2E, AVSCodiumServerMovedIntoVSCodesFileGoesBack) {
  LeaveVSCodiumMovedIntoVSCode();
  const std::string &code = code_, &codium = codium_, &id = freeId_;
  StartUpgraded();

  EXPECT_EQ(ParseJSON(Slurp(code)), ParseJSON(FileWith("servers", {{"editor", Entry("/nonexistent/editor")}})))
      << Slurp(code);
  EXPECT_EQ(Entries(codium, "servers").at("free"), freeShim_) << Slurp(codium);
  EXPECT_EQ(Query("SELECT config_path FROM client_entries WHERE server_id = '" + id + "'"), codium);
  EXPECT_EQ(Query("SELECT config_path FROM servers WHERE id = '" + id + "'"), codium);
  EXPECT_TRUE(daemon_->Stderr().find("corvd: put \"free\" back in " + codium +
                                     ": an earlier version had moved it into " + code) != std::string::npos)
      << daemon_->Stderr();

  // A second start changes nothing more; the server's Restore gives VSCodium its own entry back.
  const std::string codeAfter = Slurp(code), codiumAfter = Slurp(codium);
  Stop();
  Start();
  ASSERT_TRUE(daemon_->WaitFor("corvd: discovered ", 60s)) << daemon_->Stderr();
  EXPECT_EQ(Slurp(code), codeAfter);
  EXPECT_EQ(Slurp(codium), codiumAfter);
  ASSERT_EQ(Api("POST", "/api/servers/" + id + "/proxy-restore").status, 200);
  EXPECT_EQ(ParseJSON(Slurp(codium)), ParseJSON(FileWith("servers", {{"free", Entry("/nonexistent/free")}})))
      << Slurp(codium);
  EXPECT_EQ(Slurp(code), codeAfter);
}

// Claude Code's entry the earlier version moved from ~/.claude.json into ~/.claude/mcp.json goes
// back; VS Code's own entry of the same name that the earlier version overwrote is not taken.
TEST_F(ClientUpgradeE2E, ClaudeCodesEntryMovedIntoItsOtherFileGoesBack) {
  const std::string second = Home() + "/.claude/mcp.json";
  const std::string claudeOwn = R"({"numStartups": 3, "mcpServers": {"c1": {"command": "/nonexistent/c1", )"
                                R"("args": ["--stdio"]}, "c2": {"command": "/nonexistent/c2"}}})";
  const std::string secondOwn = R"({"mcpServers": {"other": {"command": "/nonexistent/other"}}})";
  WriteText(claude_, claudeOwn);
  WriteText(second, secondOwn);
  Start();
  const std::string id = IdOf("c1");
  ASSERT_FALSE(id.empty()) << daemon_->Stderr();
  ASSERT_EQ(Api("POST", "/api/servers/" + id + "/protect").status, 200);
  const auto shim = Entries(claude_).at("c1");
  Stop();

  auto moved = ParseJSON(secondOwn).as_object();
  moved["mcpServers"].as_object()["c1"] = shim;
  WriteText(second, base::json::Marshal(moved));
  WriteText(second + ".bak", secondOwn);
  WriteText(claude_, R"({"numStartups": 3, "mcpServers": {"c2": {"command": "/nonexistent/c2"}}})");
  WriteText(claude_ + ".bak", claudeOwn);
  ASSERT_TRUE(ExecSQL("UPDATE client_entries SET config_path = '" + second + "', original = '" +
                      base::json::Marshal(Entry("/nonexistent/c1")) + "' WHERE server_id = '" + id +
                      "'; UPDATE servers SET config_path = '" + second + "' WHERE id = '" + id + "'"));
  StartUpgraded();

  EXPECT_EQ(ParseJSON(Slurp(second)), ParseJSON(secondOwn)) << Slurp(second);
  EXPECT_EQ(Entries(claude_).at("c1"), shim) << Slurp(claude_);
  EXPECT_EQ(Query("SELECT config_path FROM client_entries WHERE server_id = '" + id + "'"), claude_);

  // Claude Code's Restore gives back its own entry where it stood, before "c2".
  ASSERT_EQ(Api("POST", "/api/clients/claude-code/eject").status, 200);
  EXPECT_EQ(ParseJSON(Slurp(claude_)), ParseJSON(claudeOwn)) << Slurp(claude_);
  EXPECT_EQ(Slurp(claude_).find("\"c1\"") < Slurp(claude_).find("\"c2\""), true) << Slurp(claude_);
  EXPECT_EQ(ParseJSON(Slurp(second)), ParseJSON(secondOwn)) << Slurp(second);
}

// Where the copies cannot tell where an entry came from, it stays where the record says: the file
// it was moved into held the user's own entry of that name before, or the other file's copy holds
// another entry.
TEST_F(ClientUpgradeE2E, AMoveTheCopiesCannotProveStaysWhereTheRecordSays) {
  const std::string code = Home() + "/.config/Code/User/mcp.json";
  const std::string codium = Home() + "/.config/VSCodium/User/mcp.json";
  WriteText(codium, FileWith("servers", {{"free", Entry("/nonexistent/free")}}));
  WriteText(code, FileWith("servers", {}));
  Start();
  const std::string id = IdOf("free");
  ASSERT_FALSE(id.empty()) << daemon_->Stderr();
  ASSERT_EQ(Api("POST", "/api/servers/" + id + "/protect").status, 200);
  const auto shim = Entries(codium, "servers").at("free");
  Stop();
  ASSERT_TRUE(ExecSQL("UPDATE client_entries SET config_path = '" + code + "' WHERE server_id = '" + id +
                      "'; UPDATE servers SET config_path = '" + code + "' WHERE id = '" + id + "'"));
  const std::string kept = "'" + base::json::Marshal(Entry("/nonexistent/free")) + "'";
  struct Case {
    const char* what;
    std::string original, codeBackup, codiumBackup;
  } cases[] = {
      {"VS Code had its own", kept, FileWith("servers", {{"free", Entry("/nonexistent/free")}}),
       FileWith("servers", {{"free", Entry("/nonexistent/free")}})},
      {"VSCodium's copy holds another", kept, FileWith("servers", {}),
       FileWith("servers", {{"free", Entry("/nonexistent/elsewhere")}})},
      {"nothing kept, VSCodium's copy holds another", "NULL", FileWith("servers", {}),
       FileWith("servers", {{"free", Entry("/nonexistent/elsewhere")}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(ExecSQL("UPDATE client_entries SET original = " + c.original + " WHERE server_id = '" + id + "'"));
    const std::string codeMoved = FileWith("servers", {{"free", shim}});
    WriteText(code, codeMoved);
    WriteText(code + ".bak", c.codeBackup);
    WriteText(codium, "{\n  \"servers\": {}\n}");
    WriteText(codium + ".bak", c.codiumBackup);
    StartUpgraded();
    EXPECT_EQ(Slurp(code), codeMoved);
    EXPECT_EQ(Slurp(codium), "{\n  \"servers\": {}\n}");
    EXPECT_EQ(Query("SELECT config_path FROM client_entries WHERE server_id = '" + id + "'"), code);
    Stop();
  }
}

// An entry whose credential protect moved into the vault: the store kept it with the reference,
// the copy holds the credential as written; it goes back all the same, and its Restore writes the
// credential, never the reference.
TEST_F(ClientUpgradeE2E, AMovedEntryWithACredentialGoesBack) {
  boost::json::object free = Entry("/nonexistent/free");
  free["env"] = boost::json::object{{"GITHUB_TOKEN", "ghp_R8x2KqLmN4vT7wYzA1bC3dE5fG6hJ9kP0sUq"}};
  LeaveVSCodiumMovedIntoVSCode(free);
  ASSERT_NE(Query("SELECT original FROM client_entries WHERE server_id = '" + freeId_ + "'").find("$CORVD_SECRET:"),
            std::string::npos);
  StartUpgraded();
  EXPECT_TRUE(VSCodiumHasItBack()) << Slurp(code_) << "\n" << Slurp(codium_) << "\n" << daemon_->Stderr();
  ASSERT_EQ(Api("POST", "/api/servers/" + freeId_ + "/proxy-restore").status, 200);
  EXPECT_EQ(ParseJSON(Slurp(codium_)), ParseJSON(FileWith("servers", {{"free", free}}))) << Slurp(codium_);
}

// An entry the earlier version kept nothing of: the copy's entry of the server's own launch (its
// command, arguments and environment, the credential matching its reference) proves it.
TEST_F(ClientUpgradeE2E, AMovedEntryKeptWithoutItsOwnEntryGoesBackByItsLaunch) {
  boost::json::object free = Entry("/nonexistent/free");
  free["env"] = boost::json::object{{"GITHUB_TOKEN", "ghp_R8x2KqLmN4vT7wYzA1bC3dE5fG6hJ9kP0sUq"}, {"MODE", "fast"}};
  LeaveVSCodiumMovedIntoVSCode(free, false);
  StartUpgraded();
  EXPECT_TRUE(VSCodiumHasItBack()) << Slurp(code_) << "\n" << Slurp(codium_) << "\n" << daemon_->Stderr();
}

// A kill between the files and the store's commit of that move: the next start puts both files
// back as they were and makes the move again, whole.
TEST_F(ClientUpgradeE2E, AKillInTheMiddleOfTheMoveEndsBeforeOrAfter) {
  LeaveVSCodiumMovedIntoVSCode();
  const std::string codeMoved = Slurp(code_), codiumMoved = Slurp(codium_);
  LaunchUpgradedPausedAt("written", codium_);
  // Both files are written, the store not yet.
  EXPECT_FALSE(Entries(code_, "servers").contains("free"));
  EXPECT_TRUE(Entries(codium_, "servers").contains("free"));
  daemon_->Signal(SIGKILL);
  daemon_->WaitExit(30s);
  daemon_.reset();
  EXPECT_EQ(Journals(), "1");

  Start();
  ASSERT_TRUE(daemon_->WaitFor("corvd: discovered ", 60s)) << daemon_->Stderr();
  EXPECT_TRUE(VSCodiumHasItBack()) << Slurp(code_) << "\n" << Slurp(codium_) << "\n" << daemon_->Stderr();
  EXPECT_EQ(Journals(), "0");
  EXPECT_NE(codeMoved, Slurp(code_));
  EXPECT_NE(codiumMoved, Slurp(codium_));
}

// VSCodium saved by the user between the read and the rename of the move: the save is kept, and
// the move is made over it.
TEST_F(ClientUpgradeE2E, AnEditorsSaveDuringTheMoveIsKept) {
  LeaveVSCodiumMovedIntoVSCode();
  LaunchUpgradedPausedAt("replace", codium_);
  WriteText(codium_, FileWith("servers", {{"mine", Entry("/nonexistent/mine")}}));
  Go();
  EXPECT_TRUE(Entries(codium_, "servers").contains("mine")) << Slurp(codium_);
  EXPECT_TRUE(VSCodiumHasItBack()) << Slurp(code_) << "\n" << Slurp(codium_) << "\n" << daemon_->Stderr();
  EXPECT_EQ(Journals(), "0");
}

}  // namespace
