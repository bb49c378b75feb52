// A ruleset bound to a project folder makes its servers reachable there without losing anything:
// each protected entry moves, at the next start, into the project file its own client reads
// (Claude Code's .mcp.json, Cursor's .cursor/mcp.json, VS Code's .vscode/mcp.json) and comes back
// to its place as soon as the mode is removed, the ruleset unbound or the project deleted. A draft
// project, a folder the user deleted and the default ruleset move nothing.
#include <chrono>

#include "servers_harness.hpp"

using namespace corvd;
using namespace corvd::testing;
using namespace corvd::testing::servers;
using namespace std::chrono_literals;

namespace {

constexpr const char* kDefaultRuleset = "00000000-0000-0000-0000-000000000000";

boost::json::object Entry(const std::string& command) {
  return {{"command", command}, {"args", boost::json::array{"--stdio"}}};
}

std::string FileWith(const std::string& key, const boost::json::object& servers) {
  return base::json::Marshal(boost::json::object{{key, servers}});
}

class RulesetMovesE2E : public ServersE2E {
 protected:
  void SetUp() override {
    ServersE2E::SetUp();
    claude_ = Home() + "/.claude.json";
    cursor_ = Home() + "/.cursor/mcp.json";
    code_ = Home() + "/.config/Code/User/mcp.json";
    project_ = Home() + "/work";
    fs::create_directories(project_);
    WriteText(claude_, FileWith("mcpServers", {{"c1", Entry("/nonexistent/c1")}, {"mine", Entry("/nonexistent/m")}}));
    WriteText(cursor_, FileWith("mcpServers", {{"k1", Entry("/nonexistent/k1")}}));
    WriteText(code_, FileWith("servers", {{"v1", Entry("/nonexistent/v1")}}));
  }
  void Restart() {
    daemon_->Signal(SIGTERM);
    ASSERT_EQ(daemon_->WaitExit(30s), 0) << daemon_->Stderr();
    Start();
  }
  boost::json::value Doc(const std::string& file) { return ParseJSON(Slurp(file)); }
  // Starts, protects the three servers and gives them a mode in the ruleset "work".
  void ProtectAll() {
    Start();
    for (const char* name : {"c1", "k1", "v1"}) {
      ids_[name] = IdOf(name);
      ASSERT_FALSE(ids_[name].empty()) << name << "\n" << daemon_->Stderr();
      ASSERT_EQ(Api("POST", "/api/servers/" + ids_[name] + "/protect").status, 200) << name;
    }
    ASSERT_TRUE(ExecSQL("INSERT INTO rulesets (id, name) VALUES ('work', 'Work')"));
    for (const auto& [name, id] : ids_) SetMode("work", id);
    protected_ = {{claude_, Doc(claude_)}, {cursor_, Doc(cursor_)}, {code_, Doc(code_)}};
  }
  void SetMode(const std::string& ruleset, const std::string& id) {
    auto r = Api("PUT", "/api/rulesets/" + ruleset + "/servers/" + id + "/bulk-mode", R"({"mode":"approval"})");
    ASSERT_EQ(r.status, 200) << r.body;
  }
  // An active project at folder bound to the default ruleset and to "work".
  std::string BindProject(const std::string& folder) {
    auto r = Api("POST", "/api/projects", R"({"path":")" + folder + R"(","ruleset_id":")" + kDefaultRuleset + "\"}");
    EXPECT_EQ(r.status, 201) << r.body;
    auto made = ParseJSON(r.body);
    if (!made.is_object() || !made.as_object().contains("id")) return "";
    const std::string id = Text(made.at("id"));
    EXPECT_EQ(Api("POST", "/api/projects/" + id + "/rulesets", R"({"ruleset_id":"work"})").status, 201);
    return id;
  }
  std::string ShimFor(const std::string& file, const std::string& name, const std::string& key = "mcpServers") {
    auto servers = Entries(file, key);
    if (!servers.contains(name)) return "";
    return Text(servers.at(name).at("args").as_array().at(1));
  }
  bool Back(const std::string& file) {
    return Eventually([&] { return Doc(file) == protected_.at(file); }, 30s);
  }

  std::string claude_, cursor_, code_, project_;
  std::map<std::string, std::string> ids_;
  std::map<std::string, boost::json::value> protected_;
};

TEST_F(RulesetMovesE2E, EachEntryMovesIntoItsOwnClientsProjectFileAndComesBack) {
  ProtectAll();
  const std::string pid = BindProject(project_);
  Restart();
  const std::string claudeProject = project_ + "/.mcp.json";
  const std::string cursorProject = project_ + "/.cursor/mcp.json";
  const std::string codeProject = project_ + "/.vscode/mcp.json";
  ASSERT_TRUE(daemon_->WaitFor("corvd: ruleset injection: moved \"k1\" from " + cursor_ + " to " + cursorProject, 10s))
      << daemon_->Stderr();
  EXPECT_EQ(ShimFor(claudeProject, "c1"), ids_["c1"]) << Slurp(claudeProject);
  EXPECT_TRUE(Entries(claudeProject).contains("Corvendal"));
  EXPECT_EQ(ShimFor(cursorProject, "k1"), ids_["k1"]) << Slurp(cursorProject);
  EXPECT_EQ(ShimFor(codeProject, "v1", "servers"), ids_["v1"]) << Slurp(codeProject);
  // Only the file the server's own client reads.
  EXPECT_FALSE(Entries(claudeProject).contains("k1"));
  EXPECT_FALSE(Entries(cursorProject).contains("c1"));
  EXPECT_FALSE(Entries(claude_).contains("c1"));
  EXPECT_TRUE(Entries(claude_).contains("mine"));
  EXPECT_FALSE(Entries(cursor_).contains("k1"));
  EXPECT_FALSE(Entries(code_, "servers").contains("v1"));
  EXPECT_EQ(Query("SELECT COUNT(*) FROM client_entries WHERE moved_entry IS NOT NULL"), "3");
  // The card says where it is reachable now.
  const auto cards = ApiJSON("GET", "/api/servers");
  for (const auto& s : cards.as_array()) {
    if (Text(s.at("id")) != ids_["k1"]) continue;
    const auto* files = s.as_object().if_contains("project_files");
    EXPECT_EQ(files ? base::json::Marshal(*files) : "", "[\"" + cursorProject + "\"]") << s;
  }

  // The mode removed: Cursor's entry is back in its place at once, and gone from the project.
  ASSERT_EQ(Api("DELETE", "/api/rulesets/work/servers/" + ids_["k1"] + "/mode").status / 100, 2);
  EXPECT_TRUE(Back(cursor_)) << Slurp(cursor_) << "\n" << daemon_->Stderr();
  EXPECT_TRUE(Eventually([&] { return !Entries(cursorProject).contains("k1"); }, 30s)) << Slurp(cursorProject);

  // The ruleset unbound: the others come back.
  ASSERT_EQ(Api("DELETE", "/api/projects/" + pid + "/rulesets/work").status, 204);
  EXPECT_TRUE(Back(claude_)) << Slurp(claude_);
  EXPECT_TRUE(Back(code_)) << Slurp(code_);
  EXPECT_TRUE(Eventually([&] { return !Entries(claudeProject).contains("c1"); }, 30s)) << Slurp(claudeProject);
  EXPECT_FALSE(Entries(claudeProject).contains("Corvendal"));

  // Bound again and moved at the next start; the project deleted: back again.
  ASSERT_EQ(Api("POST", "/api/projects/" + pid + "/rulesets", R"({"ruleset_id":"work"})").status, 201);
  Restart();
  ASSERT_TRUE(Eventually([&] { return !Entries(claude_).contains("c1"); }, 30s)) << daemon_->Stderr();
  ASSERT_EQ(Api("DELETE", "/api/projects/" + pid).status, 204);
  EXPECT_TRUE(Back(claude_)) << Slurp(claude_);
  EXPECT_TRUE(Back(code_)) << Slurp(code_);
  EXPECT_EQ(Query("SELECT COUNT(*) FROM client_entries WHERE moved_entry IS NOT NULL"), "0");

  // A client's Restore of a moved entry gives its own entry back in its own file.
  const std::string again = BindProject(project_);
  Restart();
  ASSERT_TRUE(Eventually([&] { return !Entries(claude_).contains("c1"); }, 30s)) << daemon_->Stderr();
  EXPECT_EQ(ApiJSON("POST", "/api/clients/claude-code/eject").at("ejected"), 1);
  EXPECT_EQ(Text(Entries(claude_).at("c1").at("command")), "/nonexistent/c1");
  // The project's copy goes with the next project sync, as after an unbinding.
  EXPECT_TRUE(Eventually([&] { return !Entries(claudeProject).contains("c1"); }, 30s)) << Slurp(claudeProject);
  (void)again;
}

TEST_F(RulesetMovesE2E, ADraftAGoneFolderAndTheDefaultRulesetMoveNothing) {
  ProtectAll();
  // A draft project (a session in a repository), and an active one whose folder the user deleted.
  const std::string draft = Home() + "/repo", gone = Home() + "/gone";
  fs::create_directories(draft);
  ASSERT_TRUE(
      ExecSQL("INSERT INTO project_paths (id, path, ruleset_id, status) VALUES ('d', '" + draft +
              "', 'work', 'draft'), ('g', '" + gone +
              "', 'work', 'active'); INSERT INTO project_rulesets (id, project_path_id, ruleset_id, is_default) "
              "VALUES ('d1', 'd', 'work', 1), ('g1', 'g', 'work', 1)"));
  Restart();
  ASSERT_TRUE(daemon_->WaitFor("corvd: discovered ", 60s));
  EXPECT_EQ(Doc(claude_), protected_.at(claude_));
  EXPECT_EQ(Doc(cursor_), protected_.at(cursor_));
  EXPECT_EQ(Doc(code_), protected_.at(code_));
  EXPECT_FALSE(fs::exists(draft + "/.mcp.json"));
  EXPECT_FALSE(fs::exists(gone));

  // The default ruleset uses the servers too: bound to a folder with "work", nothing leaves.
  for (const auto& [name, id] : ids_) SetMode(kDefaultRuleset, id);
  BindProject(project_);
  Restart();
  ASSERT_TRUE(daemon_->WaitFor("corvd: discovered ", 60s));
  EXPECT_EQ(Doc(claude_), protected_.at(claude_));
  EXPECT_EQ(Doc(cursor_), protected_.at(cursor_));
  EXPECT_EQ(daemon_->Stderr().find("ruleset injection: moved"), std::string::npos) << daemon_->Stderr();
  EXPECT_FALSE(fs::exists(gone));
}

}  // namespace
