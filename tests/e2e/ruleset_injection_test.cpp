// A ruleset never takes a server away from its client: a protected server given a mode in the
// default ruleset, or in a ruleset bound to no project, keeps its client's entry byte for byte
// across a restart; bound to a project folder, it moves into that folder's .mcp.json, the log
// says from where to where, and the server's card names the file.
#include <chrono>

#include "servers_harness.hpp"

using namespace corvd;
using namespace corvd::testing;
using namespace corvd::testing::servers;
using namespace std::chrono_literals;

namespace {

constexpr const char* kDefaultRuleset = "00000000-0000-0000-0000-000000000000";

TEST_F(ServersE2E, ARulesetModeNeverTakesAServerAwayFromItsClient) {
  const std::string cursor = Home() + "/.cursor/mcp.json";
  WriteText(cursor, R"({"mcpServers":{"keyed":{"command":"/nonexistent/keyed-server"},"other":{"command":"x"}}})");
  Start();
  const std::string id = IdOf("keyed");
  ASSERT_FALSE(id.empty()) << daemon_->Stderr();
  ASSERT_EQ(Api("POST", "/api/servers/" + id + "/protect").status, 200);
  ASSERT_EQ(Text(Entries(cursor).at("keyed").at("command")), ShimLink());

  // Approval for every tool, as the dashboard sets it: in the default ruleset and in a ruleset
  // bound to no project.
  ASSERT_TRUE(ExecSQL("INSERT INTO rulesets (id, name) VALUES ('unbound', 'Unbound')"));
  for (const std::string& ruleset : {std::string(kDefaultRuleset), std::string("unbound")}) {
    auto r = Api("PUT", "/api/rulesets/" + ruleset + "/servers/" + id + "/bulk-mode", R"({"mode":"approval"})");
    ASSERT_EQ(r.status, 200) << ruleset << ": " << r.body;
  }
  const std::string entry = Slurp(cursor);
  const std::string backup = Slurp(cursor + ".bak");

  auto restart = [&] {
    daemon_->Signal(SIGTERM);
    ASSERT_EQ(daemon_->WaitExit(30s), 0) << daemon_->Stderr();
    Start();
  };
  restart();
  EXPECT_EQ(Slurp(cursor), entry);
  EXPECT_EQ(Slurp(cursor + ".bak"), backup);
  EXPECT_EQ(daemon_->Stderr().find("ruleset injection"), std::string::npos) << daemon_->Stderr();
  EXPECT_EQ(Column("keyed", "route_status"), "shim");

  // Bound to a project folder: the server moves into its file, and the log and the card say so.
  const std::string project = Home() + "/work";
  fs::create_directories(project);
  auto made = Api("POST", "/api/projects", R"({"path":")" + project + R"(","ruleset_id":"unbound"})");
  ASSERT_EQ(made.status, 201) << made.body;
  restart();
  const std::string projectFile = project + "/.mcp.json";
  EXPECT_TRUE(
      daemon_->WaitFor("corvd: ruleset injection: moved \"keyed\" from " + cursor + " to " + projectFile + "\n", 5s))
      << daemon_->Stderr();
  // The start-up's project sync runs after it, and sweeps Claude Code's project files (it has no
  // server of its own here): the moved entry outlives both.
  EXPECT_TRUE(daemon_->WaitFor("sweepOrphanedProjectFiles: sweeping claude-code (0 servers)", 10s))
      << daemon_->Stderr();
  ASSERT_TRUE(Entries(projectFile).contains("keyed")) << Slurp(projectFile) << "\n" << daemon_->Stderr();
  auto moved = Entries(projectFile).at("keyed").as_object();
  EXPECT_EQ(Text(moved.at("command")), ShimLink());
  EXPECT_EQ(base::json::Marshal(moved.at("args")), R"(["--server",")" + id + R"("])");
  EXPECT_FALSE(Entries(cursor).contains("keyed"));
  EXPECT_TRUE(Entries(cursor).contains("other"));
  EXPECT_EQ(Slurp(cursor + ".bak"), entry);
  bool carded = false;
  const auto servers = ApiJSON("GET", "/api/servers");
  for (const auto& s : servers.as_array()) {
    if (Text(s.at("id")) != id) continue;
    carded = true;
    EXPECT_EQ(base::json::Marshal(s.at("project_files")), "[\"" + projectFile + "\"]") << s;
  }
  EXPECT_TRUE(carded);
}

}  // namespace
