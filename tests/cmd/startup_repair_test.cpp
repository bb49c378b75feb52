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
#include "platform/platform.hpp"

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

TEST_F(StartupRepairTest, ProtectedServerGetsItsShimBack) {
  AddServer("s1", "filesystem", "shim");
  AddServer("s2", "gone", "shim");
  std::string desktop = home_.Place("claude-desktop", "claude-desktop/claude_desktop_config.json");
  std::string original = Slurp(desktop);
  std::string cursor = home_.Write(".cursor/mcp.json", R"({"mcpServers": {"filesystem": {"command": "npx"}}})");

  cmd::ensureProtectedServersShimmed(ctx_, *db_,
                                     {{"claude-desktop", "installed_with_servers"}, {"cursor", "not_installed"}});
  auto servers = Servers(desktop);
  EXPECT_EQ(servers.at("filesystem").as_object(), Shim("s1"));
  EXPECT_FALSE(servers.contains("gone"));  // a deleted entry stays deleted
  EXPECT_TRUE(servers.contains("argsAsText"));
  EXPECT_EQ(Slurp(desktop + ".bak"), original);
  EXPECT_TRUE(log_.Has("corvd: protection guarantee: restored shim for \"filesystem\" in claude-desktop"));
  EXPECT_EQ(Slurp(cursor), R"({"mcpServers": {"filesystem": {"command": "npx"}}})");  // not installed: untouched

  // An entry that already starts the shim is left alone, whatever its arguments.
  WriteText(desktop, R"({"mcpServers": {"filesystem": {"command": ")" + shim_ + R"(", "args": ["x"]}}})");
  fs::remove(desktop + ".bak");
  cmd::ensureProtectedServersShimmed(ctx_, *db_, {{"claude-desktop", "installed_empty"}});
  EXPECT_FALSE(fs::exists(desktop + ".bak"));
}

TEST_F(StartupRepairTest, RulesetServersMoveIntoProjectFiles) {
  AddRuleset("rs", "Work");
  AddServer("s1", "alpha", "shim");
  AddServer("s2", "beta", "proxied");
  for (const char* s : {"s1", "s2"})
    ASSERT_TRUE(W<db::RulesetQueries>().UpsertRulesetServerMode(ctx_, std::string("m") + s, "rs", s, "full-access"));
  std::string active = home_.Path() + "/active", rejected = home_.Path() + "/rejected", draft = home_.Path() + "/draft",
              broken = home_.Path() + "/broken";
  int n = 0;
  for (auto [path, status] : {std::pair{active, "active"}, std::pair{rejected, "rejected"}, std::pair{draft, "draft"},
                              std::pair{broken, "active"}}) {
    std::string id = "p" + std::to_string(++n);
    ASSERT_TRUE(W<db::ProjectQueries>().InsertProjectPath(ctx_, id, path, "rs", status));
    ASSERT_TRUE(W<db::ProjectQueries>().InsertProjectRuleset(ctx_, "pr" + id, id, "rs", 1));
  }
  WriteText(active + "/.mcp.json", R"({"mcpServers": {
      "user-tool": {"command": "node", "args": ["tools/server.js"]},
      "old": {"command": ")" + shim_ + R"(", "args": ["--server", "retired"]},
      "old-url": {"url": "http://127.0.0.1:8765/mcp/retired"},
      "beta": {"command": ")" + shim_ + R"(", "args": ["--server", "s2"]}}})");
  const std::string rejectedText = R"({"mcpServers": {"x": {"command": "y"}}})";
  WriteText(rejected + "/.mcp.json", rejectedText);
  const std::string brokenText = "{ not json";
  WriteText(broken + "/.mcp.json", brokenText);
  std::string global = home_.Place("claude-code-2", "claude-code/claude.json");
  WriteText(global, R"({"numStartups": 1, "mcpServers": {"alpha": {"command": "npx"}, "keep": {"command": "uvx"}}})");

  cmd::ensureRulesetServersAvailable(ctx_, *db_, {{"claude-code", "installed_with_servers"}}, 8765);

  auto g = Servers(global);
  EXPECT_FALSE(g.contains("alpha"));
  EXPECT_TRUE(g.contains("keep"));
  EXPECT_TRUE(fs::exists(global + ".bak"));
  // The move names the server, the file it left and the project files that hold it now.
  EXPECT_TRUE(log_.Has("corvd: ruleset injection: moved \"alpha\" from " + global + " to " + active + "/.mcp.json, " +
                       draft + "/.mcp.json"))
      << log_.Text();

  auto a = Servers(active + "/.mcp.json");
  EXPECT_EQ(a.at("alpha").as_object(), Shim("s1"));
  EXPECT_EQ(a.at("beta").as_object(), Shim("s2"));
  EXPECT_EQ(a.at("Corvendal").as_object(), Shim("corvendal"));
  EXPECT_EQ(a.at("user-tool").as_object().at("command"), "node");
  EXPECT_FALSE(a.contains("old"));
  EXPECT_FALSE(a.contains("old-url"));
  EXPECT_TRUE(fs::exists(active + "/.mcp.json.bak"));
  EXPECT_TRUE(log_.Has("corvd: ruleset injection: removed stale \"old\" from project " + active));
  EXPECT_TRUE(log_.Has("corvd: ruleset injection: seeded Corvendal shim in project " + active));
  EXPECT_TRUE(log_.Has("corvd: ruleset injection: updated \"alpha\" (shim) in project " + active));
  EXPECT_FALSE(log_.Contains("updated \"beta\" (proxied) in project " + active + "\n"));  // up to date

  EXPECT_EQ(Slurp(rejected + "/.mcp.json"), rejectedText);
  EXPECT_TRUE(Servers(draft + "/.mcp.json").contains("alpha"));
  EXPECT_EQ(Slurp(broken + "/.mcp.json"), brokenText);
  EXPECT_TRUE(log_.Contains("corvd: ruleset injection: seed Corvendal shim in project " + broken +
                            " (non-fatal): configwriter: unmarshal config: "));
  EXPECT_TRUE(log_.Contains("corvd: ruleset injection: inject \"alpha\" into " + broken +
                            "/.mcp.json (non-fatal): configwriter: unmarshal config: "));

  // A second start finds everything in place and writes nothing.
  std::string before = Slurp(active + "/.mcp.json");
  std::string logBefore = log_.Text();
  cmd::ensureRulesetServersAvailable(ctx_, *db_, {{"claude-code", "installed_with_servers"}}, 0);
  EXPECT_EQ(Slurp(active + "/.mcp.json"), before);
  EXPECT_EQ(log_.Text().substr(logBefore.size()).find("in project " + active), std::string::npos);
}

// A mode in the default ruleset (whose project has no folder) or in a ruleset bound to no
// project writes the server into no project file, so no client loses it: the global file stays
// byte for byte as it was. A failed project write keeps it there too.
TEST_F(StartupRepairTest, AServerNoProjectFileHoldsStaysInItsClientsFile) {
  AddRuleset("unbound", "Unbound");
  AddRuleset("bound", "Bound");
  AddServer("s1", "everything", "shim");
  ASSERT_TRUE(W<db::ProjectQueries>().InsertProjectPath(ctx_, "default", "", kDefaultRuleset, "active"));
  ASSERT_TRUE(W<db::ProjectQueries>().InsertProjectRuleset(ctx_, "pr0", "default", kDefaultRuleset, 1));
  ASSERT_TRUE(W<db::RulesetQueries>().UpsertRulesetServerMode(ctx_, "m0", kDefaultRuleset, "s1", "approval"));
  ASSERT_TRUE(W<db::RulesetQueries>().UpsertRulesetServerMode(ctx_, "m1", "unbound", "s1", "approval"));
  std::string global = home_.Place("claude-code-2", "claude-code/claude.json");
  WriteText(global, R"({"numStartups": 1, "mcpServers": {"everything": {"command": ")" + shim_ +
                        R"(", "args": ["--server", "s1"]}, "keep": {"command": "uvx"}}})");
  const std::string before = Slurp(global);
  const std::map<std::string, std::string> states = {{"claude-code", "installed_with_servers"}};

  cmd::ensureRulesetServersAvailable(ctx_, *db_, states, 8765);
  EXPECT_EQ(Slurp(global), before);
  EXPECT_FALSE(fs::exists(global + ".bak"));
  EXPECT_FALSE(log_.Contains("everything")) << log_.Text();

  // Bound to a folder whose file cannot be written: still nowhere else, so it stays.
  const std::string broken = home_.Path() + "/broken";
  WriteText(broken + "/.mcp.json", "{ not json");
  ASSERT_TRUE(W<db::ProjectQueries>().InsertProjectPath(ctx_, "p1", broken, "bound", "active"));
  ASSERT_TRUE(W<db::ProjectQueries>().InsertProjectRuleset(ctx_, "pr1", "p1", "bound", 1));
  ASSERT_TRUE(W<db::RulesetQueries>().UpsertRulesetServerMode(ctx_, "m2", "bound", "s1", "approval"));
  cmd::ensureRulesetServersAvailable(ctx_, *db_, states, 8765);
  EXPECT_EQ(Slurp(global), before);
  EXPECT_FALSE(log_.Contains("moved")) << log_.Text();

  // Bound to a folder that takes it: moved there, and the log says from where to where.
  WriteText(broken + "/.mcp.json", "{}");
  cmd::ensureRulesetServersAvailable(ctx_, *db_, states, 8765);
  EXPECT_EQ(Servers(broken + "/.mcp.json").at("everything").as_object(), Shim("s1"));
  EXPECT_FALSE(Servers(global).contains("everything"));
  EXPECT_TRUE(Servers(global).contains("keep"));
  EXPECT_EQ(Slurp(global + ".bak"), before);
  EXPECT_TRUE(
      log_.Has("corvd: ruleset injection: moved \"everything\" from " + global + " to " + broken + "/.mcp.json"))
      << log_.Text();
}

// Every form of shim command the daemon writes or wrote is its own: entries of servers the
// project stopped using go whatever their form, and an older form of a wanted entry is rewritten.
TEST_F(StartupRepairTest, EveryFormOfShimEntryIsRecognised) {
  AddRuleset("rs", "Work");
  AddServer("s1", "alpha", "shim");
  ASSERT_TRUE(W<db::RulesetQueries>().UpsertRulesetServerMode(ctx_, "m1", "rs", "s1", "full-access"));
  const std::string project = home_.Path() + "/proj";
  ASSERT_TRUE(W<db::ProjectQueries>().InsertProjectPath(ctx_, "p1", project, "rs", "active"));
  ASSERT_TRUE(W<db::ProjectQueries>().InsertProjectRuleset(ctx_, "pr1", "p1", "rs", 1));
  WriteText(project + "/.mcp.json", R"({"mcpServers": {
      "alpha": {"command": "npx", "args": ["corvd-shim", "--server", "s1"]},
      "via-npx": {"command": "npx", "args": ["-y", "corvd-shim", "--server", "gone1"]},
      "installed": {"command": "/usr/local/bin/corvd-shim", "args": ["--server", "gone2"]},
      "main-program": {"command": "/opt/corvd/bin/corvd", "args": ["shim", "--server", "gone3"]},
      "user-tool": {"command": "npx", "args": ["-y", "@scope/tool"]}}})");

  cmd::ensureRulesetServersAvailable(ctx_, *db_, {}, 8765);

  auto a = Servers(project + "/.mcp.json");
  for (const char* stale : {"via-npx", "installed", "main-program"}) {
    EXPECT_FALSE(a.contains(stale)) << stale;
    EXPECT_TRUE(
        log_.Has(std::string("corvd: ruleset injection: removed stale \"") + stale + "\" from project " + project));
  }
  EXPECT_EQ(a.at("alpha").as_object(), Shim("s1"));  // the package-runner form is replaced
  EXPECT_EQ(a.at("user-tool").as_object().at("command"), "npx");
  // What was written is recognised as current at the next start: nothing more is written.
  const std::string before = Slurp(project + "/.mcp.json");
  cmd::ensureRulesetServersAvailable(ctx_, *db_, {}, 8765);
  EXPECT_EQ(Slurp(project + "/.mcp.json"), before);
}

TEST_F(StartupRepairTest, DisplayOnlyAndUninstalledClientsAreNeverWritten) {
  AddRuleset("rs", "Work");
  AddServer("s1", "mcp-server-git", "shim");
  ASSERT_TRUE(W<db::RulesetQueries>().UpsertRulesetServerMode(ctx_, "m1", "rs", "s1", "full-access"));
  std::string zed = home_.Place("zed", "zed/settings_strict.json");
  std::string zedText = Slurp(zed);
  std::string cursor = home_.Write(".cursor/mcp.json", R"({"mcpServers": {"mcp-server-git": {"command": "uvx"}}})");
  std::string cursorText = Slurp(cursor);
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
  auto inputs = cmd::buildProbeInputs(found, ids, "/usr/bin/corvd");
  ASSERT_EQ(inputs.size(), 2u);
  EXPECT_EQ(inputs[0].ID, "id-f");
  EXPECT_EQ(inputs[0].Command, "/bin/fixture");
  EXPECT_EQ(inputs[0].Env.at("K"), "v");
  EXPECT_EQ(inputs[1].ID, "corvendal");
  EXPECT_EQ(inputs[1].Args, std::vector<std::string>{"mcp"});
  EXPECT_EQ(cmd::buildProbeInputs(found, ids, "").size(), 1u);
}

}  // namespace
