// The daemon's start-up end to end: client files discovered, servers saved and probed, and
// the start-up repair of client and project files.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <tuple>

#include "base/json.hpp"
#include "daemon.hpp"
#include "db/db.hpp"
#include "db/queries_client_entries.hpp"
#include "db/queries_projects.hpp"
#include "db/queries_rulesets.hpp"
#include "db/queries_servers.hpp"
#include "migrate/migrate.hpp"
#include "support/files.hpp"
#include "support/shell.hpp"

namespace fs = std::filesystem;
using namespace corvd;
using namespace corvd::testing;

namespace {

using corvd::testing::WriteText;

// A file that cannot be opened gives an empty string, so a missing file and an empty one look the
// same to the callers.
std::string Slurp(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The statement sits between double quotes in the shell command, so it may use single quotes but
// no double quotes, dollar signs or backquotes. sqlite3 waits up to five seconds when the daemon
// holds a lock.
std::string Query(const TempHome& home, const std::string& sql) {
  return Shell("sqlite3 -cmd \".timeout 5000\" " + home.DataDir() + "/corvd.db \"" + sql + "\"");
}

// A file that is not a JSON object fails the test but still gives an empty object, so the caller
// goes on. An absent key gives the same empty object without a failure, which is what lets
// contains() be used to show that an entry is gone.
boost::json::object Servers(const std::string& file, const std::string& key = "mcpServers") {
  auto v = base::json::Parse(Slurp(file));
  EXPECT_TRUE(v && v->is_object()) << file << ": " << Slurp(file);
  if (!v || !v->is_object()) return {};
  const auto* s = v->as_object().if_contains(key);
  return s && s->is_object() ? s->as_object() : boost::json::object();
}

// Stops the daemon at the end of a test, whatever happened.
struct Running {
  // Declared after the daemon in a test, this object is destroyed before it, so the reference is
  // still good when the destructor signals and waits. That also covers a test left early by a
  // failed assertion.
  Daemon& d;
  ~Running() {
    d.Signal(SIGTERM);
    d.WaitExit();
  }
};

TEST(DiscoveryEndToEnd, ServersFoundSavedAndProbed) {
  TempHome home;
  std::string fixture = CORVD_MCP_FIXTURE_SERVER;
  // Three entries with three outcomes: a server that works, a program that does not exist and an
  // address where nothing is expected to answer.
  WriteText(home.Path() + "/.config/Claude/claude_desktop_config.json",
            R"({"mcpServers": {"fixture": {"command": ")" + fixture + R"(", "args": ["stdio"]},
            "missing-runtime": {"command": "/nonexistent/bin/mcp-server"},
            "remote": {"url": "http://127.0.0.1:1/mcp"}}})");
  // The same name with another command must not be merged with the first. This makes 3 + 1 = 4
  // servers from two client files, the counts the log lines below have to show.
  WriteText(home.Path() + "/.cursor/mcp.json", R"({"mcpServers": {"fixture": {"command": "other"}}})");

  Daemon d(home.Path());
  Running stop{d};
  ASSERT_GT(d.WaitListening(std::chrono::seconds(90)), 0) << d.Stderr();
  // The probes run once the daemon listens; the summary line ends them.
  ASSERT_TRUE(d.WaitFor("corvd: discovered 4 server(s)", std::chrono::seconds(90))) << d.Stderr();
  // Taken after the summary line, so the lines about finding and probing that come before it are
  // already in the text.
  std::string err = d.Stderr();
  EXPECT_NE(err.find("discovery: Claude Desktop: found config at " + home.Path() +
                     "/.config/Claude/claude_desktop_config.json (3 servers)"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("corvd: probing 4 MCP server(s)..."), std::string::npos) << err;
  EXPECT_NE(err.find("corvd: discovered 4 server(s) from 2 client config(s), "), std::string::npos) << err;
  EXPECT_NE(err.find("probe: server "), std::string::npos);  // the missing runtime's line

  // The columns are joined inside SQL, so one string comparison covers them all. A NULL in one of
  // them would make the whole result empty and fail the check.
  EXPECT_EQ(Query(home, "SELECT client || '|' || conn_status || '|' || route_status FROM servers WHERE name='fixture'"),
            "claude-desktop|connected|direct");
  // One entry and not two: Cursor's entry of the same name has to hang on a server of its own.
  EXPECT_EQ(Query(home,
                  "SELECT COUNT(*) FROM client_entries WHERE server_id=(SELECT id FROM servers WHERE "
                  "name='fixture')"),
            "1");
  // Cursor's entry of that name starts another program: a server of its own, in its own place.
  EXPECT_EQ(Query(home,
                  "SELECT e.client FROM client_entries e JOIN servers s ON s.id = e.server_id WHERE "
                  "s.name='fixture (Cursor)'"),
            "cursor");
  // The tools come from the probe, so a count other than zero shows that the server was really
  // asked and its answer saved.
  EXPECT_NE(Query(home, "SELECT COUNT(*) FROM tools WHERE server_id=(SELECT id FROM servers WHERE name='fixture')"),
            "0");
  // The 1 is SQL's true for IS NULL: a server that could not be started has no time at which it
  // was last seen.
  EXPECT_EQ(Query(home,
                  "SELECT conn_status || '|' || (last_seen_at IS NULL) FROM servers WHERE "
                  "name='missing-runtime'"),
            "disconnected|1");
  EXPECT_EQ(Query(home, "SELECT conn_status || '|' || route_status FROM servers WHERE name='remote'"),
            "unknown|direct");  // its client still calls it directly
}

TEST(DiscoveryEndToEnd, NoClientFilesLogTheWarning) {
  TempHome home;
  Daemon d(home.Path());
  Running stop{d};
  ASSERT_GT(d.WaitListening(std::chrono::seconds(90)), 0) << d.Stderr();
  // Finding nothing is not an error: the daemon listens and still writes its summary line, with a
  // count of zero.
  ASSERT_TRUE(d.WaitFor("corvd: discovered 0 server(s)")) << d.Stderr();
  EXPECT_NE(d.Stderr().find("corvd: discovery warning: No AI client configurations found. Supported clients: Amazon "
                            "Q, Claude Code,"),
            std::string::npos)
      << d.Stderr();
  EXPECT_NE(d.Stderr().find("corvd: discovered 0 server(s) from 0 client config(s), "), std::string::npos);
}

TEST(DiscoveryEndToEnd, StartupRepairOfClientAndProjectFiles) {
  TempHome home;
  {
    auto ctx = base::Context::Background();
    // The store is filled before the daemon exists, in a block of its own, so the start-up meets
    // the state that an earlier run would have left.
    auto database = db::Open(ctx, home.DataDir() + "/corvd.db");
    ASSERT_TRUE(database);
    // The new file has no tables until the migrations have run, so this comes before the first
    // query.
    ASSERT_TRUE(migrate::RunMigrations((*database)->Write()));
    db::ServerQueries wServerQ((*database)->Write());
    db::RulesetQueries wRulesetQ((*database)->Write());
    db::ProjectQueries wProjectQ((*database)->Write());
    // alpha belongs to Claude Code, whose project files the start-up's sweep would otherwise
    // strip of the gateway's entries (a client with no servers keeps none there).
    // Each is protected at its place in its client's file.
    db::ClientEntryQueries wEntryQ((*database)->Write());
    // Each row holds the launch its client's own entry makes.
    for (auto [id, name, client, file, command, args] :
         {std::tuple{"s1", "filesystem", "claude-desktop", "/.config/Claude/claude_desktop_config.json",
                     "/nonexistent/bin/fs-server", R"(["/docs"])"},
          std::tuple{"s2", "alpha", "claude-code", "/.claude.json", "/nonexistent/bin/alpha", "[]"}}) {
      // Both servers are stored as routed through the shim. The stored command and arguments agree
      // with the client files written below, where alpha has no args and is stored with an empty
      // list.
      ASSERT_TRUE(wServerQ.InsertServer(ctx, {.id = id,
                                              .name = name,
                                              .client = client,
                                              .config_path = home.Path() + file,
                                              .transport = "stdio",
                                              .command = db::NullString::FromNonEmpty(command),
                                              .args = db::NullString::FromNonEmpty(args),
                                              .conn_status = "unknown",
                                              .route_status = "shim"}));
      ASSERT_TRUE(wEntryQ.InsertClientEntry(ctx, client, home.Path() + file, name, id));
      // Client, file and name together pick the entry, so it is marked after the insert above has
      // created it.
      ASSERT_TRUE(wEntryQ.MarkClientEntryProtected(ctx, db::NullString::Null(), client, home.Path() + file, name));
    }
    ASSERT_TRUE(wRulesetQ.InsertRuleset(ctx, "rs", "Work"));
    // The ruleset grants alpha alone, which is why alpha is the server expected in the active
    // project's file and filesystem is not.
    ASSERT_TRUE(wRulesetQ.UpsertRulesetServerMode(ctx, "m1", "rs", "s2", "full-access"));
    // Numbers the projects p1 to p3. They share one ruleset and differ in what should stop the
    // writing: nothing for the first, a rejected status for the second, and for the third an
    // active status with a file that does not parse.
    int n = 0;
    for (auto [dir, status] :
         {std::pair{"active", "active"}, std::pair{"rejected", "rejected"}, std::pair{"broken", "active"}}) {
      std::string id = "p" + std::to_string(++n);
      ASSERT_TRUE(wProjectQ.InsertProjectPath(ctx, id, home.Path() + "/" + dir, "rs", status));
      ASSERT_TRUE(wProjectQ.InsertProjectRuleset(ctx, "pr" + id, id, "rs", 1));
    }
    // Closing the store here ends this process's use of it before the daemon opens the same file.
    ASSERT_TRUE((*database)->Close());
  }
  // The client rewrote the protected server's entry to start it directly.
  std::string desktop = home.Path() + "/.config/Claude/claude_desktop_config.json";
  WriteText(desktop, R"({"mcpServers": {"filesystem": {"command": "/nonexistent/bin/fs-server", "args": ["/docs"]}}})");
  std::string claude = home.Path() + "/.claude.json";
  WriteText(claude, R"({"numStartups": 2, "mcpServers": {"alpha": {"command": "/nonexistent/bin/alpha"}}})");
  // An entry of the user's own, to show that the repair adds to the file and does not replace what
  // is there.
  WriteText(home.Path() + "/active/.mcp.json", R"({"mcpServers": {"mine": {"command": "node", "args": ["x.js"]}}})");
  const std::string rejected = R"({"mcpServers": {"alpha": {"command": "/nonexistent/bin/alpha"}}})";
  WriteText(home.Path() + "/rejected/.mcp.json", rejected);
  // The text is cut off after the key, so it cannot be parsed and there is nothing the daemon
  // could merge its entries into.
  const std::string broken = "{\"mcpServers\": ";
  WriteText(home.Path() + "/broken/.mcp.json", broken);

  Daemon d(home.Path());
  Running stop{d};
  ASSERT_GT(d.WaitListening(std::chrono::seconds(90)), 0) << d.Stderr();
  // Nothing further is waited for, so the repair lines checked below have to be written before the
  // listening port is announced.
  std::string err = d.Stderr();

  auto fsEntry = Servers(desktop).at("filesystem").as_object();
  auto fsArgs = fsEntry.at("args").as_array();
  // The last two arguments are checked by position, so there must be at least two. Others may
  // stand before them.
  ASSERT_GE(fsArgs.size(), 2u) << err;
  EXPECT_EQ(fsArgs[fsArgs.size() - 2], "--server");
  EXPECT_EQ(fsArgs.back(), "s1");
  EXPECT_EQ(fsEntry.size(), 2u);  // command and args, no env
  EXPECT_TRUE(fs::exists(desktop + ".bak"));
  EXPECT_NE(err.find("corvd: protection guarantee: restored shim for \"filesystem\" in claude-desktop"),
            std::string::npos)
      << err;

  // Alpha leaves the client's own file and is expected in the active project's file instead, where
  // its last argument names the server s2.
  EXPECT_FALSE(Servers(claude).contains("alpha"));
  EXPECT_TRUE(fs::exists(claude + ".bak"));
  auto project = Servers(home.Path() + "/active/.mcp.json");
  EXPECT_TRUE(project.contains("mine"));
  EXPECT_TRUE(project.contains("Corvendal"));
  ASSERT_TRUE(project.contains("alpha"));
  auto alphaArgs = project.at("alpha").as_object().at("args").as_array();
  EXPECT_EQ(alphaArgs.back(), "s2");
  // The project folder is the user's: no copy of the file is left in it.
  EXPECT_FALSE(fs::exists(home.Path() + "/active/.mcp.json.bak"));
  EXPECT_NE(err.find("corvd: ruleset injection: wrote \"alpha\" into " + home.Path() + "/active/.mcp.json"),
            std::string::npos)
      << err;
  // Compared byte for byte, so that even a rewrite with the same meaning but other spacing would
  // fail.
  EXPECT_EQ(Slurp(home.Path() + "/rejected/.mcp.json"), rejected);
  EXPECT_EQ(Slurp(home.Path() + "/broken/.mcp.json"), broken);
  // One unreadable project file is logged and passed over; the daemon still starts and the other
  // project is still written.
  EXPECT_NE(err.find("corvd: ruleset injection: write " + home.Path() +
                     "/broken/.mcp.json (non-fatal): configwriter: unmarshal config: "),
            std::string::npos)
      << err;
}

// The environment variable wins over the path fixed at build time, so the built test can run
// against a source tree somewhere else.
std::string SourceDir() {
  const char* s = std::getenv("CORVD_SOURCE_DIR");
  return s ? s : CORVD_TEST_SOURCE_DIR;
}
// Why the rewired road cannot be driven here ("" when it can).
std::string RewiredRoadMissing() {
  if (Shell("command -v node").empty()) return "node is not installed (run scripts/setup)";
  if (!fs::exists(SourceDir() + "/tests/node_modules/@modelcontextprotocol/server-everything/dist/index.js"))
    return "the npm test peers are missing (run scripts/setup)";
  // With /dev/null as input the shim meets the end of its input at once, and head keeps no more
  // than 200 bytes of what it says.
  std::string probe = Shell(ShimPath() + " --server probe </dev/null 2>&1 | head -c 200");
  if (probe.find("not available yet") != std::string::npos) return "the shim program is not built yet";
  return "";
}

TEST(DiscoveryEndToEnd, RewiredClientReachesTheUpstreamThroughTheGateway) {
  // The reason is found and tested in one statement; an empty one means that the test can run.
  if (auto why = RewiredRoadMissing(); !why.empty()) GTEST_SKIP() << why;
  TempHome home;
  std::string everything = SourceDir() + "/tests/node_modules/@modelcontextprotocol/server-everything/dist/index.js";
  std::string desktop = home.Path() + "/.config/Claude/claude_desktop_config.json";
  WriteText(desktop,
            R"({"mcpServers": {"everything": {"command": "node", "args": [")" + everything + R"(", "stdio"]}}})");

  Daemon d(home.Path());
  Running stop{d};
  int port = d.WaitListening(std::chrono::seconds(90));
  ASSERT_GT(port, 0) << d.Stderr();
  ASSERT_TRUE(d.WaitFor("corvd: unix socket: "));
  // The id is made by the daemon, so it has to be read back. The mount line, the shim's arguments
  // and the audit query below all need it.
  std::string id = Query(home, "SELECT id FROM servers WHERE name='everything'");
  ASSERT_FALSE(id.empty()) << d.Stderr();
  ASSERT_TRUE(d.WaitFor("corvd: discovered ", std::chrono::seconds(90))) << d.Stderr();
  // The client's own entry still starts the server directly at this point, so this state comes
  // from the daemon's probe and not from the shim.
  EXPECT_EQ(Query(home, "SELECT conn_status FROM servers WHERE name='everything'"), "connected");
  // The gateway sets upstreams up in the background: wait until this one is mounted.
  ASSERT_TRUE(d.WaitFor("gateway: mounted /mcp/" + id + " ", std::chrono::seconds(60))) << d.Stderr();

  // Rewire the client's entry through the shim, as protecting the server does.
  boost::json::object env{{"CORVD_GATEWAY_URL", "http://127.0.0.1:" + std::to_string(port)},
                          {"CORVD_SERVER_ID", id},
                          {"CORVD_SERVER_NAME", "everything"},
                          {"CORVD_ORIG_COMMAND", "node"},
                          {"CORVD_ORIG_ARGS", base::json::Marshal(boost::json::array{everything.c_str(), "stdio"})},
                          {"CORVD_ORIG_ENV", "{}"},
                          {"CORVD_CLIENT", "claude-desktop"}};
  // The shim is told the server by id, in the same --server form that the start-up repair writes.
  // The environment above carries the original launch beside the gateway's address.
  boost::json::object entry{
      {"command", ShimPath()}, {"args", boost::json::array{"--server", id.c_str()}}, {"env", env}};
  WriteText(desktop, base::json::MarshalIndent(boost::json::object{{"mcpServers", {{"everything", entry}}}}, "", "  "));

  // The JSON for the tool stands in single quotes to reach node as one argument. Standard error is
  // dropped so that the output can be parsed as a single JSON value.
  std::string out = Shell("node " + SourceDir() + "/tests/fixtures/clients/rewired_client.mjs " + desktop +
                          " mcpServers everything echo '{\"message\":\"through the gateway\"}' 2>/dev/null");
  auto reply = base::json::Parse(out);
  ASSERT_TRUE(reply && reply->is_object()) << out << "\n" << d.Stderr();
  // Checked with an assertion because the text member is read right after it, and a failed call
  // may not have one.
  ASSERT_EQ(reply->as_object().at("ok"), true) << out;
  EXPECT_NE(std::string(reply->as_object().at("text").as_string()).find("through the gateway"), std::string::npos)
      << out;
  // The audit engine writes its queue every second.
  std::string audited = "0";
  // Looks up to 50 times with 100 ms between, about five seconds, and stops as soon as the count
  // is no longer 0. That leaves room for several of the queue's one-second writes.
  for (int i = 0; i < 50 && audited == "0"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    audited = Query(home, "SELECT COUNT(*) FROM audit_log WHERE server_id='" + id + "' AND tool_name='echo'");
  }
  EXPECT_NE(audited, "0");
}

}  // namespace

// A server the user adds to a client's file while the daemon runs is set up at once, as one found
// at the start: its endpoint answers without a protection or a restart.
TEST(DiscoveryEndToEnd, AServerAddedWhileRunningIsSetUpAtOnce) {
  TempHome home;
  const std::string claude = home.Path() + "/.claude.json";
  // The file exists from the start but names no server, so what appears later is a change to a
  // known client file.
  WriteText(claude, R"({"mcpServers": {}})");
  Daemon d(home.Path());
  Running stop{d};
  ASSERT_GT(d.WaitListening(std::chrono::seconds(90)), 0) << d.Stderr();
  // The first discovery has to be over before the file changes. Otherwise it might pick up the new
  // entry itself and the test would show nothing about a running daemon.
  ASSERT_TRUE(d.WaitFor("corvd: discovered ", std::chrono::seconds(90))) << d.Stderr();
  const std::string fixture = CORVD_MCP_FIXTURE_SERVER;
  WriteText(claude, R"({"mcpServers": {"late": {"command": ")" + fixture + R"(", "args": ["stdio"]}}})");
  std::string id;
  // The row appears some time after the file is written, so the query is repeated. The id is
  // captured by reference and keeps the value of the successful round for the mount line below.
  ASSERT_TRUE(corvd::testing::Eventually([&] {
    id = Query(home, "SELECT id FROM servers WHERE name='late'");
    return !id.empty();
  })) << d.Stderr();
  // The mount line for this id is what shows that the endpoint was set up without a restart.
  EXPECT_TRUE(d.WaitFor("gateway: mounted /mcp/" + id + " ", std::chrono::seconds(60))) << d.Stderr();
}
