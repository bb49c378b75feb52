// Each entry stays in the file it came from: a server listed by two clients is one server with a
// place in each file, whose Restores give back their own places only; two servers of one name
// in two files are two servers; Claude Code's two global files and VS Code's and VSCodium's files
// keep their own entries; a file that cannot be written and a store that cannot be written change
// nothing.
#include <chrono>
#include <filesystem>

#include "servers_harness.hpp"

using namespace corvd;
using namespace corvd::testing;
using namespace corvd::testing::servers;
using namespace std::chrono_literals;

namespace {

boost::json::object Entry(const std::string& command, std::vector<std::string> args = {}) {
  boost::json::array a;
  for (auto& s : args) a.emplace_back(s);
  return {{"command", command}, {"args", std::move(a)}};
}

std::string FileWith(const std::string& key, const boost::json::object& servers) {
  return base::json::Marshal(boost::json::object{{key, servers}});
}

class ClientPlacesE2E : public ServersE2E {
 protected:
  void Restart() {
    daemon_->Signal(SIGTERM);
    ASSERT_EQ(daemon_->WaitExit(30s), 0) << daemon_->Stderr();
    Start();
  }
  // The file as JSON: a rewrite that changes nothing of it compares equal.
  boost::json::value Doc(const std::string& file) { return ParseJSON(Slurp(file)); }
  // The server the entry starts the shim for, "" when it does not.
  std::string ShimFor(const std::string& file, const std::string& name, const std::string& key = "mcpServers") {
    auto servers = Entries(file, key);
    if (!servers.contains(name)) return "";
    const auto& e = servers.at(name).as_object();
    if (Text(e.at("command")) != ShimLink()) return "";
    return Text(e.at("args").as_array().at(1));
  }
  std::string Places(const std::string& id) {
    return Query(
        "SELECT group_concat(client || ':' || name || ':' || routed, ' ') FROM (SELECT * FROM client_entries "
        "WHERE server_id = '" +
        id + "' ORDER BY client, config_path)");
  }
  std::string Claude() const { return Home() + "/.claude.json"; }
  std::string Cursor() const { return Home() + "/.cursor/mcp.json"; }
};

TEST_F(ClientPlacesE2E, TwoClientsShareOneServerEachWithItsOwnPlace) {
  const auto shared = Entry("/nonexistent/shared", {"--stdio"});
  WriteText(Claude(), FileWith("mcpServers", {{"shared", shared}, {"mine", Entry("/nonexistent/mine")}}));
  WriteText(Cursor(), FileWith("mcpServers", {{"shared", shared}}));
  const auto claudeBefore = Doc(Claude());
  const auto cursorBefore = Doc(Cursor());
  Start();
  const std::string id = IdOf("shared");
  ASSERT_FALSE(id.empty()) << daemon_->Stderr();
  EXPECT_EQ(Query("SELECT COUNT(*) FROM servers WHERE name LIKE 'shared%'"), "1");
  EXPECT_EQ(Places(id), "claude-code:shared:0 cursor:shared:0");

  ASSERT_EQ(Api("POST", "/api/servers/" + id + "/protect").status, 200);
  EXPECT_EQ(ShimFor(Claude(), "shared"), id);
  EXPECT_EQ(ShimFor(Cursor(), "shared"), id);
  EXPECT_EQ(Places(id), "claude-code:shared:1 cursor:shared:1");
  // The dashboard's Restore counts each client's own places.
  auto card = ApiJSON("GET", "/api/servers");
  for (const auto& s : card.as_array()) {
    if (Text(s.at("id")) == id) {
      EXPECT_EQ(s.at("places").as_array().size(), 2u) << s;
    }
  }

  // Claude Code's Restore gives back its place only; Cursor's entry still names a live server.
  auto claudeRestore = ApiJSON("POST", "/api/clients/claude-code/eject");
  EXPECT_EQ(claudeRestore.at("ejected"), 1) << claudeRestore;
  EXPECT_EQ(Doc(Claude()), claudeBefore);
  EXPECT_EQ(ShimFor(Cursor(), "shared"), id);
  EXPECT_EQ(Column("shared", "route_status"), "shim");
  // Claude Code's place is forgotten, or already found again as the user's own entry by a scan.
  const std::string afterRestore = Places(id);
  EXPECT_TRUE(afterRestore == "cursor:shared:1" || afterRestore == "claude-code:shared:0 cursor:shared:1")
      << afterRestore;

  // A restart changes neither: Claude Code's entry is found again as the same server, not rewired.
  Restart();
  EXPECT_EQ(Doc(Claude()), claudeBefore);
  EXPECT_EQ(ShimFor(Cursor(), "shared"), id);
  EXPECT_EQ(IdOf("shared"), id);
  EXPECT_EQ(Places(id), "claude-code:shared:0 cursor:shared:1");

  // Cursor's own Restore finds its place.
  auto cursorRestore = ApiJSON("POST", "/api/clients/cursor/eject");
  EXPECT_EQ(cursorRestore.at("ejected"), 1) << cursorRestore;
  EXPECT_EQ(Doc(Cursor()), cursorBefore);
  EXPECT_EQ(Column("shared", "route_status"), "direct");

  // Found again in Cursor's file at the next start, the server's Restore gives back every place it
  // rewired.
  Restart();
  EXPECT_EQ(IdOf("shared"), id);
  EXPECT_EQ(Places(id), "claude-code:shared:0 cursor:shared:0");
  ASSERT_EQ(Api("POST", "/api/servers/" + id + "/protect").status, 200);
  EXPECT_EQ(ShimFor(Cursor(), "shared"), id);
  auto restored = Api("POST", "/api/servers/" + id + "/proxy-restore");
  ASSERT_EQ(restored.status, 200) << restored.body;
  EXPECT_EQ(Doc(Claude()), claudeBefore);
  EXPECT_EQ(Doc(Cursor()), cursorBefore);
  EXPECT_EQ(Places(id), "claude-code:shared:0 cursor:shared:0");
}

TEST_F(ClientPlacesE2E, TwoServersOfOneNameNeverStartEachOthersProgram) {
  WriteText(Claude(), FileWith("mcpServers", {{"gh", Entry("/nonexistent/gh-claude")}}));
  WriteText(Cursor(), FileWith("mcpServers", {{"gh", Entry("/nonexistent/gh-cursor", {"--token-file", "x"})}}));
  const auto cursorBefore = Doc(Cursor());
  Start();
  const std::string claudeID = IdOf("gh");
  const std::string cursorID = IdOf("gh (Cursor)");
  ASSERT_FALSE(claudeID.empty());
  ASSERT_FALSE(cursorID.empty()) << Query("SELECT group_concat(name) FROM servers");
  EXPECT_EQ(Column("gh (Cursor)", "command"), "/nonexistent/gh-cursor");

  ASSERT_EQ(Api("POST", "/api/servers/" + claudeID + "/protect").status, 200);
  EXPECT_EQ(ShimFor(Claude(), "gh"), claudeID);
  EXPECT_EQ(Doc(Cursor()), cursorBefore);

  ASSERT_EQ(Api("POST", "/api/servers/" + cursorID + "/protect").status, 200);
  EXPECT_EQ(ShimFor(Cursor(), "gh"), cursorID);
  EXPECT_EQ(Text(Entries(Cursor()).at("gh").at("env").at("CORVD_ORIG_COMMAND")), "/nonexistent/gh-cursor");

  Restart();
  EXPECT_EQ(ShimFor(Claude(), "gh"), claudeID);
  EXPECT_EQ(ShimFor(Cursor(), "gh"), cursorID);
  EXPECT_EQ(Places(claudeID), "claude-code:gh:1");
  EXPECT_EQ(Places(cursorID), "cursor:gh:1");

  ASSERT_EQ(ApiJSON("POST", "/api/clients/cursor/eject").at("ejected"), 1);
  EXPECT_EQ(Doc(Cursor()), cursorBefore);
  EXPECT_EQ(ShimFor(Claude(), "gh"), claudeID);
}

TEST_F(ClientPlacesE2E, AServerAddedLaterUnderAProtectedNameIsANewEntry) {
  WriteText(Claude(), FileWith("mcpServers", {{"gh", Entry("/nonexistent/gh-claude")}}));
  Start();
  const std::string id = IdOf("gh");
  ASSERT_EQ(Api("POST", "/api/servers/" + id + "/protect").status, 200);
  daemon_->Signal(SIGTERM);
  ASSERT_EQ(daemon_->WaitExit(30s), 0);

  // The user adds another program under the name in Cursor, and the same one in Claude Code's
  // other file, while the daemon is stopped.
  WriteText(Cursor(), FileWith("mcpServers", {{"gh", Entry("/nonexistent/gh-cursor")}}));
  const std::string second = Home() + "/.claude/mcp.json";
  WriteText(second, FileWith("mcpServers", {{"gh", Entry("/nonexistent/gh-claude")}}));
  const auto cursorBefore = Doc(Cursor());
  const auto secondBefore = Doc(second);
  Start();
  EXPECT_EQ(Doc(Cursor()), cursorBefore) << daemon_->Stderr();
  EXPECT_EQ(Doc(second), secondBefore);
  EXPECT_EQ(ShimFor(Claude(), "gh"), id);
  EXPECT_EQ(Column("gh (Cursor)", "route_status"), "direct");
  EXPECT_EQ(daemon_->Stderr().find("protection guarantee: restored shim"), std::string::npos) << daemon_->Stderr();
}

TEST_F(ClientPlacesE2E, ClaudeCodesTwoFilesEachKeepTheirEntries) {
  const std::string second = Home() + "/.claude/mcp.json";
  WriteText(second, FileWith("mcpServers", {{"inner", Entry("/nonexistent/inner")}}));
  WriteText(Claude(), FileWith("mcpServers", {{"outer", Entry("/nonexistent/outer")}}));
  const auto secondBefore = Doc(second);
  const auto claudeBefore = Doc(Claude());
  Start();
  const std::string inner = IdOf("inner"), outer = IdOf("outer");
  ASSERT_EQ(Api("POST", "/api/servers/" + inner + "/protect").status, 200);
  ASSERT_EQ(Api("POST", "/api/servers/" + outer + "/protect").status, 200);
  EXPECT_EQ(ShimFor(second, "inner"), inner);
  EXPECT_EQ(ShimFor(Claude(), "outer"), outer);
  EXPECT_FALSE(Entries(Claude()).contains("inner"));
  EXPECT_FALSE(Entries(second).contains("outer"));

  // The server's Restore, then the client's: each entry back in its own file.
  ASSERT_EQ(Api("POST", "/api/servers/" + inner + "/proxy-restore").status, 200);
  EXPECT_EQ(Doc(second), secondBefore);
  EXPECT_EQ(ShimFor(Claude(), "outer"), outer);
  ASSERT_EQ(Api("POST", "/api/servers/" + inner + "/protect").status, 200);
  EXPECT_EQ(ApiJSON("POST", "/api/clients/claude-code/eject").at("ejected"), 2);
  EXPECT_EQ(Doc(second), secondBefore);
  EXPECT_EQ(Doc(Claude()), claudeBefore);
}

TEST_F(ClientPlacesE2E, VSCodeAndVSCodiumKeepTheirOwnFiles) {
  const std::string code = Home() + "/.config/Code/User/mcp.json";
  const std::string codium = Home() + "/.config/VSCodium/User/mcp.json";
  WriteText(code, FileWith("servers", {{"editor", Entry("/nonexistent/editor")}}));
  WriteText(codium, FileWith("servers", {{"free", Entry("/nonexistent/free")}}));
  const auto codeBefore = Doc(code);
  const auto codiumBefore = Doc(codium);
  Start();
  const std::string id = IdOf("free");
  ASSERT_FALSE(id.empty()) << daemon_->Stderr();
  ASSERT_EQ(Api("POST", "/api/servers/" + id + "/protect").status, 200);
  EXPECT_EQ(ShimFor(codium, "free", "servers"), id);
  EXPECT_EQ(Doc(code), codeBefore);
  ASSERT_EQ(Api("POST", "/api/servers/" + id + "/proxy-restore").status, 200);
  EXPECT_EQ(Doc(codium), codiumBefore);
  EXPECT_EQ(Doc(code), codeBefore);
}

// A protect that cannot write one of the server's files writes none, and a start does not take it
// for protected. (As root no mode stops a write: a folder stands where Cursor's ".bak" copy goes.)
TEST_F(ClientPlacesE2E, AProtectThatCannotWriteOneFileWritesNone) {
  const auto shared = Entry("/nonexistent/shared");
  WriteText(Claude(), FileWith("mcpServers", {{"shared", shared}, {"mine", Entry("/nonexistent/mine")}}));
  WriteText(Cursor(), FileWith("mcpServers", {{"shared", shared}}));
  fs::create_directories(Cursor() + ".bak/in-the-way");
  const std::string claudeBefore = Slurp(Claude()), cursorBefore = Slurp(Cursor());
  Start();
  const std::string id = IdOf("shared");
  ASSERT_FALSE(id.empty()) << daemon_->Stderr();

  auto r = Api("POST", "/api/servers/" + id + "/protect");
  EXPECT_EQ(r.status, 500) << r.body;
  EXPECT_NE(r.body.find("cursor"), std::string::npos) << r.body;
  EXPECT_EQ(Slurp(Claude()), claudeBefore);
  EXPECT_EQ(Slurp(Cursor()), cursorBefore);
  EXPECT_EQ(Column("shared", "route_status"), "direct");
  EXPECT_EQ(Places(id), "claude-code:shared:0 cursor:shared:0");

  Restart();
  EXPECT_EQ(Slurp(Claude()), claudeBefore);
  EXPECT_EQ(Slurp(Cursor()), cursorBefore);
  EXPECT_EQ(Column("shared", "route_status"), "direct");
}

// A store that refuses the change: the Restore and the removal answer why and leave every file.
TEST_F(ClientPlacesE2E, ARestoreOrRemovalTheStoreRefusesChangesNoFile) {
  const auto shared = Entry("/nonexistent/shared");
  WriteText(Claude(), FileWith("mcpServers", {{"shared", shared}}));
  WriteText(Cursor(), FileWith("mcpServers", {{"shared", shared}}));
  Start();
  const std::string id = IdOf("shared");
  ASSERT_EQ(Api("POST", "/api/servers/" + id + "/protect").status, 200);
  const std::string claudeRewired = Slurp(Claude()), cursorRewired = Slurp(Cursor());

  ASSERT_TRUE(
      ExecSQL("CREATE TRIGGER refuse_places BEFORE UPDATE ON client_entries BEGIN SELECT RAISE(ABORT, "
              "'the store refuses'); END; CREATE TRIGGER refuse_forget BEFORE DELETE ON client_entries BEGIN "
              "SELECT RAISE(ABORT, 'the store refuses'); END; CREATE TRIGGER refuse_delete BEFORE DELETE ON "
              "servers BEGIN SELECT RAISE(ABORT, 'the store refuses'); END;"));
  for (const auto& [method, path] :
       {std::pair<std::string, std::string>{"POST", "/api/servers/" + id + "/proxy-restore"},
        {"POST", "/api/clients/cursor/eject"},
        {"DELETE", "/api/servers/" + id},
        {"DELETE", "/api/servers/" + id + "?action=restore_direct"}}) {
    auto r = Api(method, path);
    EXPECT_EQ(r.status, 500) << path << ": " << r.body;
    EXPECT_NE(r.body.find("the store refuses"), std::string::npos) << path << ": " << r.body;
    EXPECT_EQ(Slurp(Claude()), claudeRewired) << path;
    EXPECT_EQ(Slurp(Cursor()), cursorRewired) << path;
  }
  EXPECT_EQ(Column("shared", "route_status"), "shim");
  EXPECT_EQ(Places(id), "claude-code:shared:1 cursor:shared:1");

  // Allowed again, the removal takes the entry out of both files.
  ASSERT_TRUE(ExecSQL("DROP TRIGGER refuse_places; DROP TRIGGER refuse_forget; DROP TRIGGER refuse_delete;"));
  ASSERT_EQ(Api("DELETE", "/api/servers/" + id).status, 200);
  EXPECT_FALSE(Entries(Claude()).contains("shared"));
  EXPECT_FALSE(Entries(Cursor()).contains("shared"));
  EXPECT_EQ(IdOf("shared"), "");
}

}  // namespace
