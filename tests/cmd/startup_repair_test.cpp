// Start-up repair of client and project files, against fixture files and a real store.
#include "cmd/corvd/startup_repair.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/json.hpp"
#include "cmd/corvd/startup_discovery.hpp"
#include "db/test_store.hpp"
#include "discovery/descriptor_registry.hpp"
#include "fixtures/clients/client_home.hpp"
#include "fixtures/clients/log_capture.hpp"

namespace fs = std::filesystem;
using namespace corvd;
using corvd::testing::ClientHome;
using corvd::testing::Slurp;
using corvd::testing::WriteText;

namespace {

// The ruleset every store is made with; its project (the global default) has no folder.
constexpr const char* kDefaultRuleset = "00000000-0000-0000-0000-000000000000";

class StartupRepairTest : public corvd::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    shim_ = corvd::testing::EnsureShimBesideTestBinary();
    discovery::ClearSharedRegistry();
  }
  void TearDown() override {
    discovery::ClearSharedRegistry();
    StoreTest::TearDown();
  }
  boost::json::object Shim(const std::string& id) {
    return {{"command", shim_}, {"args", boost::json::array{"--server", id.c_str()}}};
  }
  boost::json::object Servers(const std::string& file) {
    auto v = base::json::Parse(Slurp(file));
    EXPECT_TRUE(v) << file;
    return v ? v->as_object().at("mcpServers").as_object() : boost::json::object();
  }

  ClientHome home_;
  corvd::testing::LogCapture log_;
  std::string shim_;
};

TEST_F(StartupRepairTest, ProtectedEntriesGetTheirShimBackInTheirOwnPlaces) {
  AddServer("s1", "filesystem", "shim");
  AddServer("s2", "gone", "shim");
  AddServer("s3", "taken", "shim");
  Exec("UPDATE servers SET orig_command = 'npx', orig_args = '[\"-y\",\"fs\"]' WHERE id = 's1'");
  Exec("UPDATE servers SET orig_command = '/its/program', orig_args = '[]' WHERE id = 's3'");
  const std::string desktop = home_.Write(".config/Claude/claude_desktop_config.json", R"({"mcpServers": {
    "filesystem": {"command": "npx", "args": ["-y", "fs"]},
    "taken": {"command": "/another/program"},
    "keep": {"command": "node"}}, "globalShortcut": "Ctrl+Space"})");
  const std::string original = Slurp(desktop);
  const std::string cursor = home_.Write(".cursor/mcp.json", R"({"mcpServers": {"filesystem": {"command": "npx"}}})");
  for (const char* name : {"filesystem", "gone", "taken"})
    AddPlace(name == std::string("filesystem") ? "s1"
             : name == std::string("gone")     ? "s2"
                                               : "s3",
             "claude-desktop", desktop, name, true);
  AddPlace("s1", "cursor", cursor, "filesystem", true);

  cmd::ensureProtectedServersShimmed(ctx_, *db_,
                                     {{"claude-desktop", "installed_with_servers"}, {"cursor", "not_installed"}});
  auto servers = Servers(desktop);
  EXPECT_EQ(servers.at("filesystem").as_object(), Shim("s1"));
  EXPECT_FALSE(servers.contains("gone"));  // a deleted entry stays deleted
  // Another program under a protected name is the user's: never overwritten.
  EXPECT_EQ(servers.at("taken").as_object().at("command"), "/another/program");
  EXPECT_TRUE(servers.contains("keep"));
  EXPECT_EQ(Slurp(desktop + ".bak"), original);
  EXPECT_TRUE(log_.Has("corvd: protection guarantee: restored shim for \"filesystem\" in claude-desktop"));
  EXPECT_EQ(Slurp(cursor), R"({"mcpServers": {"filesystem": {"command": "npx"}}})");  // not installed: untouched

  // An entry that already starts the shim is left alone, whatever its arguments.
  WriteText(desktop, R"({"mcpServers": {"filesystem": {"command": ")" + shim_ + R"(", "args": ["x"]}}})");
  fs::remove(desktop + ".bak");
  cmd::ensureProtectedServersShimmed(ctx_, *db_, {{"claude-desktop", "installed_empty"}});
  EXPECT_FALSE(fs::exists(desktop + ".bak"));
}

// Each protected entry goes into the project file its own client reads, and leaves its global file
// only once that file holds it; when no project asks for it any more it comes back.
TEST_F(StartupRepairTest, RulesetServersMoveIntoTheirOwnClientsProjectFilesAndBack) {
  AddRuleset("rs", "Work");
  AddServer("s1", "alpha", "shim", "", "stdio", "claude-code");
  AddServer("s2", "beta", "shim", "", "stdio", "cursor");
  for (const char* s : {"s1", "s2"})
    ASSERT_TRUE(W<db::RulesetQueries>().UpsertRulesetServerMode(ctx_, std::string("m") + s, "rs", s, "full-access"));
  const std::string active = home_.Path() + "/active", rejected = home_.Path() + "/rejected",
                    draft = home_.Path() + "/draft", broken = home_.Path() + "/broken", gone = home_.Path() + "/gone";
  fs::create_directories(draft);
  int n = 0;
  for (auto [path, status] : {std::pair{active, "active"}, std::pair{rejected, "rejected"}, std::pair{draft, "draft"},
                              std::pair{broken, "active"}, std::pair{gone, "active"}}) {
    std::string id = "p" + std::to_string(++n);
    ASSERT_TRUE(W<db::ProjectQueries>().InsertProjectPath(ctx_, id, path, "rs", status));
    ASSERT_TRUE(W<db::ProjectQueries>().InsertProjectRuleset(ctx_, "pr" + id, id, "rs", 1));
  }
  WriteText(active + "/.mcp.json",
            R"({"mcpServers": {"user-tool": {"command": "node", "args": ["tools/server.js"]}}})");
  const std::string rejectedText = R"({"mcpServers": {"x": {"command": "y"}}})";
  WriteText(rejected + "/.mcp.json", rejectedText);
  const std::string brokenText = "{ not json";
  WriteText(broken + "/.mcp.json", brokenText);
  const std::string global = home_.ClientFile("claude-code-2");
  WriteText(global, R"({"numStartups": 1, "mcpServers": {"alpha": {"command": ")" + shim_ +
                        R"(", "args": ["--server", "s1"]}, "keep": {"command": "uvx"}}})");
  const std::string cursor = home_.Write(
      ".cursor/mcp.json", R"({"mcpServers": {"beta": {"command": ")" + shim_ + R"(", "args": ["--server", "s2"]}}})");
  const std::string globalBefore = Slurp(global), cursorBefore = Slurp(cursor);
  AddPlace("s1", "claude-code", global, "alpha", true);
  AddPlace("s2", "cursor", cursor, "beta", true);
  const std::map<std::string, std::string> states = {{"claude-code", "installed_with_servers"},
                                                     {"cursor", "installed_with_servers"}};

  cmd::ensureRulesetServersAvailable(ctx_, *db_, states, 8765);

  auto a = Servers(active + "/.mcp.json");
  EXPECT_EQ(a.at("alpha").as_object(), Shim("s1"));
  EXPECT_EQ(a.at("Corvendal").as_object(), Shim("corvendal"));
  EXPECT_EQ(a.at("user-tool").as_object().at("command"), "node");
  EXPECT_FALSE(a.contains("beta"));  // Claude Code's file holds Claude Code's servers only
  EXPECT_EQ(Servers(active + "/.cursor/mcp.json").at("beta").as_object(), Shim("s2"));
  EXPECT_FALSE(Servers(global).contains("alpha"));
  EXPECT_TRUE(Servers(global).contains("keep"));
  EXPECT_FALSE(Servers(cursor).contains("beta"));
  EXPECT_TRUE(log_.Has("corvd: ruleset injection: moved \"alpha\" from " + global + " to " + active + "/.mcp.json"))
      << log_.Text();
  EXPECT_TRUE(log_.Has("corvd: ruleset injection: moved \"beta\" from " + cursor + " to " + active +
                       "/.cursor/mcp.json, " + broken + "/.cursor/mcp.json"))
      << log_.Text();
  // Never a draft, a rejected project, a folder made anew, or a file that is not JSON.
  EXPECT_FALSE(fs::exists(draft + "/.mcp.json"));
  EXPECT_EQ(Slurp(rejected + "/.mcp.json"), rejectedText);
  EXPECT_FALSE(fs::exists(gone));
  EXPECT_EQ(Slurp(broken + "/.mcp.json"), brokenText);
  EXPECT_TRUE(log_.Contains("corvd: ruleset injection: write " + broken +
                            "/.mcp.json (non-fatal): configwriter: unmarshal config: "));

  // A second start finds everything in place and writes nothing.
  const std::string before = Slurp(active + "/.mcp.json");
  const std::string logBefore = log_.Text();
  cmd::ensureRulesetServersAvailable(ctx_, *db_, states, 0);
  EXPECT_EQ(Slurp(active + "/.mcp.json"), before);
  EXPECT_EQ(log_.Text().substr(logBefore.size()).find("moved"), std::string::npos);

  // The mode removed: each entry is back in its place, and the project files hold what they held.
  Exec("DELETE FROM ruleset_server_modes WHERE ruleset_id = 'rs'");
  cmd::ensureRulesetServersAvailable(ctx_, *db_, states, 8765);
  EXPECT_EQ(base::json::Parse(Slurp(global)).value(), base::json::Parse(globalBefore).value());
  EXPECT_EQ(base::json::Parse(Slurp(cursor)).value(), base::json::Parse(cursorBefore).value());
  EXPECT_EQ(Servers(active + "/.mcp.json").size(), 1u) << Slurp(active + "/.mcp.json");
  EXPECT_FALSE(fs::exists(active + "/.cursor")) << "a file the injection made, and its folder, go with it";
  EXPECT_TRUE(log_.Has("corvd: ruleset injection: put back \"alpha\" in " + global)) << log_.Text();
  EXPECT_EQ(Int("SELECT COUNT(*) FROM client_entries WHERE moved_entry IS NOT NULL"), 0);
}

// A mode in the default ruleset, or in a ruleset bound to no project, moves nothing: the global
// file stays byte for byte as it was. A project file that cannot be written keeps it there too.
TEST_F(StartupRepairTest, AServerNoProjectFileHoldsStaysInItsClientsFile) {
  AddRuleset("unbound", "Unbound");
  AddRuleset("bound", "Bound");
  AddServer("s1", "everything", "shim", "", "stdio", "claude-code");
  ASSERT_TRUE(W<db::RulesetQueries>().UpsertRulesetServerMode(ctx_, "m1", "unbound", "s1", "approval"));
  const std::string global = home_.ClientFile("claude-code-2");
  WriteText(global, R"({"numStartups": 1, "mcpServers": {"everything": {"command": ")" + shim_ +
                        R"(", "args": ["--server", "s1"]}, "keep": {"command": "uvx"}}})");
  AddPlace("s1", "claude-code", global, "everything", true);
  const std::string before = Slurp(global);
  const std::map<std::string, std::string> states = {{"claude-code", "installed_with_servers"}};

  cmd::ensureRulesetServersAvailable(ctx_, *db_, states, 8765);
  EXPECT_EQ(Slurp(global), before);
  EXPECT_FALSE(fs::exists(global + ".bak"));

  // Bound to a folder whose file cannot be written: still nowhere else, so it stays.
  const std::string broken = home_.Path() + "/broken";
  WriteText(broken + "/.mcp.json", "{ not json");
  ASSERT_TRUE(W<db::ProjectQueries>().InsertProjectPath(ctx_, "p1", broken, "bound", "active"));
  ASSERT_TRUE(W<db::ProjectQueries>().InsertProjectRuleset(ctx_, "pr1", "p1", "bound", 1));
  ASSERT_TRUE(W<db::RulesetQueries>().UpsertRulesetServerMode(ctx_, "m2", "bound", "s1", "approval"));
  cmd::ensureRulesetServersAvailable(ctx_, *db_, states, 8765);
  EXPECT_EQ(Slurp(global), before);
  EXPECT_FALSE(log_.Contains("moved")) << log_.Text();

  // The default ruleset uses it too: the project file gets it, the global file keeps it.
  WriteText(broken + "/.mcp.json", "{}");
  ASSERT_TRUE(W<db::RulesetQueries>().UpsertRulesetServerMode(ctx_, "m0", kDefaultRuleset, "s1", "approval"));
  cmd::ensureRulesetServersAvailable(ctx_, *db_, states, 8765);
  EXPECT_EQ(Servers(broken + "/.mcp.json").at("everything").as_object(), Shim("s1"));
  EXPECT_EQ(Slurp(global), before);

  // Only in its own ruleset: moved, and the log says from where to where.
  Exec("DELETE FROM ruleset_server_modes WHERE id = 'm0'");
  cmd::ensureRulesetServersAvailable(ctx_, *db_, states, 8765);
  EXPECT_FALSE(Servers(global).contains("everything"));
  EXPECT_TRUE(Servers(global).contains("keep"));
  EXPECT_TRUE(
      log_.Has("corvd: ruleset injection: moved \"everything\" from " + global + " to " + broken + "/.mcp.json"))
      << log_.Text();
}

// What an earlier version moved is taken back at the first start: an entry whose reason ended
// goes back into its global file, and what it wrote into a draft project goes again.
TEST_F(StartupRepairTest, TheFirstStartTakesBackWhatAnEarlierVersionMoved) {
  AddRuleset("rs", "Work");
  AddServer("s1", "alpha", "shim", "", "stdio", "claude-code");
  Exec("UPDATE servers SET orig_command = 'npx', orig_args = '[\"-y\",\"alpha\"]' WHERE id = 's1'");
  ASSERT_TRUE(W<db::RulesetQueries>().UpsertRulesetServerMode(ctx_, "m1", "rs", "s1", "full-access"));
  const std::string draft = home_.Path() + "/draft";
  ASSERT_TRUE(W<db::ProjectQueries>().InsertProjectPath(ctx_, "p1", draft, "rs", "draft"));
  ASSERT_TRUE(W<db::ProjectQueries>().InsertProjectRuleset(ctx_, "pr1", "p1", "rs", 1));
  WriteText(draft + "/.mcp.json", R"({"mcpServers": {"alpha": {"command": ")" + shim_ +
                                      R"(", "args": ["--server", "s1"]}, "Corvendal": {"command": ")" + shim_ +
                                      R"(", "args": ["--server", "corvendal"]}}})");
  const std::string global = home_.ClientFile("claude-code-2");
  WriteText(global, R"({"mcpServers": {"keep": {"command": "uvx"}}})");
  AddPlace("s1", "claude-code", global, "alpha", true);

  cmd::ensureRulesetServersAvailable(ctx_, *db_, {{"claude-code", "installed_with_servers"}}, 9000);
  const auto alpha = Servers(global).at("alpha").as_object();
  EXPECT_EQ(alpha.at("command").as_string(), shim_);
  EXPECT_EQ(alpha.at("env").at("CORVD_ORIG_COMMAND"), "npx");
  EXPECT_EQ(alpha.at("env").at("CORVD_GATEWAY_URL"), "http://127.0.0.1:9000");
  EXPECT_TRUE(
      log_.Has("corvd: ruleset injection: put back \"alpha\" in " + global + ": an earlier version had moved it out"))
      << log_.Text();
  EXPECT_FALSE(fs::exists(draft + "/.mcp.json"));
  EXPECT_TRUE(fs::exists(draft));
  EXPECT_EQ(Text("SELECT value FROM settings WHERE key = 'migration.ruleset_moves_v2'"), "done");

  // Only once: an entry the user deletes later stays deleted.
  WriteText(global, R"({"mcpServers": {"keep": {"command": "uvx"}}})");
  cmd::ensureRulesetServersAvailable(ctx_, *db_, {{"claude-code", "installed_with_servers"}}, 9000);
  EXPECT_FALSE(Servers(global).contains("alpha"));
}

TEST_F(StartupRepairTest, DisplayOnlyAndUninstalledClientsAreNeverWritten) {
  AddRuleset("rs", "Work");
  AddServer("s1", "mcp-server-git", "shim");
  ASSERT_TRUE(W<db::RulesetQueries>().UpsertRulesetServerMode(ctx_, "m1", "rs", "s1", "full-access"));
  std::string zed = home_.Place("zed", "zed/settings_strict.json");
  std::string zedText = Slurp(zed);
  std::string cursor = home_.Write(".cursor/mcp.json", R"({"mcpServers": {"mcp-server-git": {"command": "uvx"}}})");
  std::string cursorText = Slurp(cursor);
  AddPlace("s1", "zed", zed, "mcp-server-git", true);
  AddPlace("s1", "cursor", cursor, "mcp-server-git", true);
  const std::string project = home_.Path() + "/proj";
  fs::create_directories(project);
  ASSERT_TRUE(W<db::ProjectQueries>().InsertProjectPath(ctx_, "p1", project, "rs", "active"));
  ASSERT_TRUE(W<db::ProjectQueries>().InsertProjectRuleset(ctx_, "pr1", "p1", "rs", 1));
  std::map<std::string, std::string> states = {{"zed", "installed_with_servers"}, {"cursor", "not_installed"}};
  cmd::ensureProtectedServersShimmed(ctx_, *db_, states);
  cmd::ensureRulesetServersAvailable(ctx_, *db_, states, 8765);
  EXPECT_EQ(Slurp(zed), zedText);
  EXPECT_EQ(Slurp(cursor), cursorText);
  EXPECT_FALSE(fs::exists(zed + ".bak"));
  EXPECT_FALSE(fs::exists(cursor + ".bak"));
}

}  // namespace

namespace {

TEST(StartupProbeInputs, OncePerRowThenTheBuiltInServer) {
  auto server = [](std::string name, std::string client, std::string transport, std::string command) {
    discovery::DiscoveredServer s;
    s.Name = std::move(name);
    s.Client = std::move(client);
    s.Transport = std::move(transport);
    s.Command = std::move(command);
    s.Env = std::map<std::string, std::string>{{"K", "v"}};
    return s;
  };
  std::vector<discovery::DiscoveredServer> found = {
      server("fixture", "claude-desktop", "stdio", "/bin/fixture"),
      server("fixture", "cursor", "stdio", "other"),  // same row: probed once, first entry
      server("remote", "cursor", "http", ""),         // not stdio
      server("shimmed", "cursor", "stdio", "corvd"),  // already runs through us
      server("agent", "cursor", "stdio", "quillmere-agent"),
      server("empty", "cursor", "stdio", ""),
      server("unsaved", "cursor", "stdio", "/bin/x"),  // no row
      // Every form of an entry that runs our shim: probing one would start a shim that finds no
      // daemon yet.
      server("abs-shim", "cursor", "stdio", "/opt/corvd/bin/corvd-shim"),
      server("shim-cmd", "cursor", "stdio", "/usr/local/bin/corvd"),
      server("npx-shim", "cursor", "stdio", "npx"),
  };
  found[found.size() - 3].Args = std::vector<std::string>{"--server", "id-as"};
  found[found.size() - 2].Args = std::vector<std::string>{"shim", "--server", "id-sc"};
  found[found.size() - 1].Args = std::vector<std::string>{"-y", "corvd-shim", "--server", "id-ns"};
  std::map<std::string, std::string> ids = {{"fixture", "id-f"},   {"remote", "id-r"},   {"shimmed", "id-s"},
                                            {"agent", "id-a"},     {"empty", "id-e"},    {"abs-shim", "id-as"},
                                            {"shim-cmd", "id-sc"}, {"npx-shim", "id-ns"}};
  auto idOf = [&ids](const discovery::DiscoveredServer& s) {
    auto it = ids.find(s.Name);
    return it == ids.end() ? std::string() : it->second;
  };
  auto inputs = cmd::buildProbeInputs(found, idOf, "/usr/bin/corvd");
  ASSERT_EQ(inputs.size(), 2u);
  EXPECT_EQ(inputs[0].ID, "id-f");
  EXPECT_EQ(inputs[0].Command, "/bin/fixture");
  EXPECT_EQ(inputs[0].Env.at("K"), "v");
  EXPECT_EQ(inputs[1].ID, "corvendal");
  EXPECT_EQ(inputs[1].Args, std::vector<std::string>{"mcp"});
  EXPECT_EQ(cmd::buildProbeInputs(found, idOf, "").size(), 1u);
}

}  // namespace
