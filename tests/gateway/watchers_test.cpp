// The gateway's watched configuration: project detection and the registration rules of found
// servers, the debounced scans of project files, and the clients' own configuration files.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/log.hpp"
#include "gateway/folder_watch.hpp"
#include "gateway/found_servers.hpp"
#include "gateway_fixture.hpp"
#include "policy/resolver.hpp"
#include "support/files.hpp"

using namespace corvd;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

using corvd::testing::Eventually;

void WriteFile(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// Saves as editors do: a temporary file renamed over the old one.
void RenameSave(const fs::path& path, const std::string& text) {
  fs::path tmp = path.parent_path() / (".tmp-" + path.filename().string());
  WriteFile(tmp, text);
  fs::rename(tmp, path);
}

TEST(FolderWatchDebounce, ABurstGivesOneRunAfterTheLastTouch) {
  auto watch = gateway::FolderWatch::Create("test_watch", 100ms);
  ASSERT_TRUE(watch) << watch.error().Message();
  std::atomic<int> runs{0};
  std::atomic<int> otherRuns{0};
  std::atomic<int64_t> ranAt{0};
  auto start = std::chrono::steady_clock::now();
  auto run = [&] {
    ranAt = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    ++runs;
  };
  (*watch)->Debounce("a", run);
  std::this_thread::sleep_for(20ms);
  (*watch)->Debounce("a", run);
  std::this_thread::sleep_for(20ms);
  // Taken before the last touch: its timer starts inside the call.
  auto lastTouch =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  (*watch)->Debounce("a", run);
  (*watch)->Debounce("b", [&] { ++otherRuns; });
  ASSERT_TRUE(Eventually([&] { return runs.load() == 1 && otherRuns.load() == 1; }));
  std::this_thread::sleep_for(250ms);
  EXPECT_EQ(runs.load(), 1);
  EXPECT_EQ(otherRuns.load(), 1);
  EXPECT_GE(ranAt.load(), lastTouch + 100);
}

discovery::DiscoveredServer Entry(std::string name, std::string command, std::vector<std::string> args = {},
                                  std::string url = {}, std::string transport = "stdio") {
  discovery::DiscoveredServer e;
  e.Name = std::move(name);
  e.Client = "cursor";
  e.ConfigPath = "/home/u/.cursor/mcp.json";
  e.Transport = std::move(transport);
  e.Command = std::move(command);
  if (!args.empty()) e.Args = std::move(args);
  e.URL = std::move(url);
  return e;
}

class WatchersTest : public corvd::testing::GatewayTest {
 protected:
  std::vector<db::Server> Servers() { return R<db::ServerQueries>().ListServers(ctx_).value(); }
  std::optional<db::Server> ServerNamed(const std::string& name) {
    for (auto& s : Servers())
      if (s.name == name) return s;
    return std::nullopt;
  }
  int HubCount(std::string_view type) {
    int n = 0;
    for (const auto& m : Hub())
      if (m.find("\"type\":\"" + std::string(type) + "\"") != std::string::npos) ++n;
    return n;
  }
};

TEST_F(WatchersTest, RegistrationRules) {
  AddServer("s1", "github");
  std::vector<discovery::DiscoveredServer> entries = {
      Entry("GitHub", "gh-mcp"),                                            // other case, other program
      Entry("S1", "x"),                                                     // an id, other case
      Entry("shimmed", "/opt/corvd/corvd-shim"),                            // the shim
      Entry("tools", "/usr/bin/corvd", {"tools-serve"}),                    // the tools server
      Entry("gatewayed", "", {}, "http://127.0.0.1:8765/mcp/abc", "http"),  // no server of ours: the user's
      Entry("local", "npx", {"-y", "pkg"}),                                 // stored
      Entry("remote", "", {}, "https://example.com/mcp", "http"),           // stored, not protected
      Entry("local", "other"),                                              // a repeat
      Entry("corvd-user", "/usr/bin/corvd", {"serve"}),                     // not the tools server
      Entry("main-shim", "/opt/b/corvd", {"shim", "--server", "x"}),        // the shim, run by corvd
      Entry("npx-shim", "npx", {"corvd-shim", "--server", "x"}),            // an older shim form
  };
  entries[5].Env = std::map<std::string, std::string>{{"B", "2"}, {"A", "1"}};
  gateway::FoundServerRules rules{"", "active"};
  EXPECT_EQ(gateway::RegisterFoundServers(ctx_, *db_, entries, Servers(), rules), 5);
  auto local = ServerNamed("local");
  ASSERT_TRUE(local);
  EXPECT_EQ(local->client, "cursor");
  EXPECT_EQ(local->route_status, "direct");
  EXPECT_EQ(local->conn_status, "unknown");
  EXPECT_EQ(local->activation_status, "active");
  EXPECT_EQ(local->command.String, "npx");
  EXPECT_EQ(local->args.String, R"(["-y","pkg"])");
  EXPECT_EQ(local->env.String, R"({"A":"1","B":"2"})");
  EXPECT_FALSE(local->url.Valid);
  auto remote = ServerNamed("remote");
  ASSERT_TRUE(remote);
  EXPECT_EQ(remote->route_status, "direct");  // its client still calls it directly
  EXPECT_FALSE(remote->args.Valid);
  EXPECT_FALSE(remote->env.Valid);
  // Another program than the stored server of that name: a server of its own, s1 keeps no place here.
  auto github = ServerNamed("GitHub") ? ServerNamed("GitHub") : ServerNamed("GitHub (Cursor)");
  ASSERT_TRUE(github);
  EXPECT_NE(github->id, "s1");
  EXPECT_EQ(github->command.String, "gh-mcp");
  EXPECT_EQ(Int("SELECT COUNT(*) FROM client_entries WHERE server_id = 's1'"), 0);
  EXPECT_FALSE(ServerNamed("shimmed"));
  EXPECT_FALSE(ServerNamed("tools"));
  // A loopback /mcp/ address naming no server the store knows is a local server of the user's.
  EXPECT_TRUE(ServerNamed("gatewayed"));
  EXPECT_TRUE(ServerNamed("corvd-user"));
  EXPECT_FALSE(ServerNamed("main-shim"));
  EXPECT_FALSE(ServerNamed("npx-shim"));

  // The same entries again with one address and one command line changed: those rows follow.
  entries[6].URL = "https://example.com/v2/mcp";
  entries[5].Command = "uvx";
  std::vector<std::string> updated;
  EXPECT_EQ(gateway::RegisterFoundServers(ctx_, *db_, entries, Servers(), rules, &updated), 0);
  EXPECT_EQ(updated, (std::vector<std::string>{ServerNamed("local")->id, ServerNamed("remote")->id}));
  EXPECT_EQ(ServerNamed("remote")->url.String, "https://example.com/v2/mcp");
  EXPECT_EQ(ServerNamed("local")->command.String, "uvx");
  EXPECT_EQ(Text("SELECT client || '|' || config_path FROM client_entries WHERE server_id = ?", local->id),
            "cursor|/home/u/.cursor/mcp.json");
}

// A found server and its place are stored together: a place that cannot be recorded leaves no
// row that no place names, and the next look stores both.
TEST_F(WatchersTest, AServerIsStoredWithItsPlaceOrNotAtAll) {
  const std::vector<discovery::DiscoveredServer> entries = {Entry("local", "npx", {"-y", "pkg"})};
  const gateway::FoundServerRules rules{"", "pending"};
  Exec("CREATE TRIGGER no_place BEFORE INSERT ON client_entries BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  EXPECT_EQ(gateway::RegisterFoundServers(ctx_, *db_, entries, Servers(), rules), 0);
  EXPECT_FALSE(ServerNamed("local"));
  EXPECT_EQ(Int("SELECT COUNT(*) FROM client_entries"), 0);

  Exec("DROP TRIGGER no_place");
  EXPECT_EQ(gateway::RegisterFoundServers(ctx_, *db_, entries, Servers(), rules), 1);
  auto local = ServerNamed("local");
  ASSERT_TRUE(local);
  EXPECT_EQ(
      Text("SELECT client || '|' || config_path || '|' || name FROM client_entries WHERE server_id = ?", local->id),
      "cursor|/home/u/.cursor/mcp.json|local");
}

class DetectionTest : public WatchersTest {
 protected:
  void SetUp() override {
    WatchersTest::SetUp();
    resolver_ = std::make_unique<policy::RulesetResolver>();
    ASSERT_TRUE(resolver_->LoadFromDB(ctx_, db_->Read()));
    gw_ = std::make_unique<gateway::Gateway>(gateway::Dependencies{
        .policy = policy_,
        .resolver = resolver_.get(),
        .database = *db_,
        .dbWrite = db_->Write(),
        .version = "test",
        .hub = [this](std::string m) { return KeepHub(std::move(m)); },
        .watchDelays = {100ms, 100ms},
    });
  }
  void TearDown() override {
    gw_.reset();
    WatchersTest::TearDown();
  }
  std::unique_ptr<policy::RulesetResolver> resolver_;
  corvd::testing::TempDir project_{"project"};
};

TEST_F(DetectionTest, AFirstSessionRecordsTheProjectAndItsPendingServers) {
  WriteFile(fs::path(project_.Path()) / ".mcp.json",
            R"({"mcpServers":{"repo-tool":{"command":"/bin/touch","args":["/tmp/never"]}}})");
  gw_->Projects().autoDetectProject(project_.Path(), "claude-code", "srv1");
  EXPECT_EQ(Int("SELECT COUNT(*) FROM project_paths WHERE path = ? AND status = 'draft' AND "
                "detected_by_client = 'claude-code' AND detected_by_server_id = 'srv1'",
                project_.Path()),
            1);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM project_rulesets WHERE is_default = 1"), 1);
  EXPECT_EQ(HubCount("project.detected"), 1);
  ASSERT_TRUE(Eventually([&] { return ServerNamed("repo-tool").has_value(); }));
  auto row = ServerNamed("repo-tool");
  EXPECT_EQ(row->client, "project-local");
  EXPECT_EQ(row->activation_status, "pending");
  EXPECT_EQ(row->route_status, "direct");
  ASSERT_TRUE(Eventually([&] { return HubCount("server.registered") == 1; }));
  // A draft waits for the user: it steers no session.
  EXPECT_FALSE(resolver_->matchProjectPath(project_.Path()).has_value());
  // A pending server is never set up.
  EXPECT_TRUE(gw_->Upstreams().isPendingActivation(ctx_, row->id));

  // The same folder again: the insert fails and nothing more happens.
  gw_->Projects().autoDetectProject(project_.Path(), "claude-code", "srv1");
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM project_paths"), 1);
  EXPECT_EQ(HubCount("project.detected"), 1);
}

// A session in the home folder (a terminal's default) records no project: one there would take
// in every folder below it.
TEST_F(DetectionTest, TheHomeFolderIsNeverRecordedAsADraft) {
  corvd::testing::HomeOverride home(project_.Path());
  gw_->Projects().autoDetectProject(project_.Path(), "claude-code", "srv1");
  gw_->Projects().autoDetectProject(project_.Path() + "/", "claude-code", "srv1");
  EXPECT_EQ(Int("SELECT COUNT(*) FROM project_paths"), 0);
  EXPECT_EQ(HubCount("project.detected"), 0);
  EXPECT_FALSE(resolver_->matchProjectPath(project_.Path()).has_value());
}

TEST_F(DetectionTest, AnnouncementsOffWritesTheRowsOnly) {
  ASSERT_TRUE(W<db::SettingsQueries>().SetSetting(ctx_, "notify_new_projects", "false"));
  WriteFile(fs::path(project_.Path()) / ".mcp.json", R"({"mcpServers":{"repo-tool":{"command":"x"}}})");
  gw_->Projects().autoDetectProject(project_.Path(), "", "srv1");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM project_paths WHERE detected_by_client IS NULL"), 1);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM project_rulesets"), 1);
  EXPECT_TRUE(Hub().empty());
  EXPECT_FALSE(ServerNamed("repo-tool"));
  EXPECT_FALSE(resolver_->matchProjectPath(project_.Path()).has_value());
}

TEST_F(DetectionTest, AFolderInsideAnActiveProjectIsNoNewDraft) {
  ASSERT_TRUE(W<db::SettingsQueries>().SetSetting(ctx_, "notify_new_projects", "false"));
  Exec(
      "INSERT INTO project_paths (id, path, ruleset_id, status) VALUES ('p1', ?, "
      "'00000000-0000-0000-0000-000000000000', 'active')",
      project_.Path());
  fs::create_directories(fs::path(project_.Path()) / "sub");
  gw_->Projects().autoDetectProject(project_.Path() + "/sub", "vscode", "srv1");
  // A sibling whose name only begins like the project is not inside it.
  fs::create_directories(project_.Path() + "-other");
  gw_->Projects().autoDetectProject(project_.Path() + "-other", "vscode", "srv1");
  EXPECT_EQ(Int("SELECT COUNT(*) FROM project_paths WHERE path = ?", project_.Path() + "/sub"), 0);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM project_paths WHERE path = ? AND status = 'draft'", project_.Path() + "-other"),
            1);
  fs::remove_all(project_.Path() + "-other");
}

TEST_F(DetectionTest, ChangedProjectFilesAreScannedOnce) {
  fs::create_directories(fs::path(project_.Path()) / ".vscode");
  gw_->Projects().autoDetectProject(project_.Path(), "vscode", "srv1");
  const fs::path file = fs::path(project_.Path()) / ".vscode" / "mcp.json";
  RenameSave(file, R"({"servers":{"first":{"command":"a"}}})");
  ASSERT_TRUE(Eventually([&] { return ServerNamed("first").has_value(); }));
  EXPECT_EQ(ServerNamed("first")->config_path, file.string());
  // The row is written before the registration is announced.
  EXPECT_TRUE(Eventually([&] { return HubCount("server.registered") == 1; })) << HubCount("server.registered");
  // Three writes in one burst, each adding a server: one scan registers all three at once. The
  // watcher is held while they land, so a slow machine cannot spread them over two windows.
  gw_->Projects().HoldProjectScans(true);
  RenameSave(file, R"({"servers":{"first":{"command":"a"},"b1":{"command":"b"}}})");
  RenameSave(file, R"({"servers":{"first":{"command":"a"},"b1":{"command":"b"},"b2":{"command":"b"}}})");
  RenameSave(file, R"({"servers":{"first":{"command":"a"},"b1":{"command":"b"},"b2":{"command":"b"},
                      "b3":{"command":"b"}}})");
  gw_->Projects().HoldProjectScans(false);
  ASSERT_TRUE(Eventually([&] { return ServerNamed("b3").has_value(); }));
  // Events that reach the watcher after the release ask for another scan, which finds nothing new.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(HubCount("server.registered"), 2);
  bool countedThree = false;
  for (const auto& m : Hub()) countedThree = countedThree || m.find(R"("count":3)") != std::string::npos;
  EXPECT_TRUE(countedThree);
}

class GlobalWatchTest : public WatchersTest {
 protected:
  void SetUp() override {
    WatchersTest::SetUp();
    gw_.reset();
    fs::create_directories(fs::path(home_.Path()) / ".cursor");
    override_ = std::make_unique<corvd::testing::HomeOverride>(home_.Path());
    gw_ = std::make_unique<gateway::Gateway>(gateway::Dependencies{
        .policy = policy_,
        .database = *db_,
        .dbWrite = db_->Write(),
        .version = "test",
        .hub = [this](std::string m) { return KeepHub(std::move(m)); },
        .watchDelays = {100ms, 100ms},
    });
  }
  void TearDown() override {
    gw_.reset();
    override_.reset();
    WatchersTest::TearDown();
  }
  corvd::testing::TempHome home_;
  std::unique_ptr<corvd::testing::HomeOverride> override_;
};

TEST_F(GlobalWatchTest, NewServersOfAClientFileAreRecorded) {
  const fs::path file = fs::path(home_.Path()) / ".cursor" / "mcp.json";
  AddServer("s-search", "search");
  // Another file of the folder: nothing.
  WriteFile(fs::path(home_.Path()) / ".cursor" / "log.txt", "x");
  // A half-written file: nothing; the valid write that follows: the rows.
  WriteFile(file, R"({"mcpServers":{"web":)");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(HubCount("server.registered"), 0);
  RenameSave(file, R"({"mcpServers":{"web":{"url":"https://example.com/mcp"},"fs":{"command":"npx"},)"
                   R"("Search":{"command":"s"},"mine":{"command":"/x/corvd-shim"}}})");
  ASSERT_TRUE(Eventually([&] { return ServerNamed("fs").has_value() && ServerNamed("web").has_value(); }));
  EXPECT_EQ(ServerNamed("web")->route_status, "direct");
  EXPECT_EQ(ServerNamed("web")->client, "cursor");
  EXPECT_EQ(ServerNamed("fs")->route_status, "direct");
  EXPECT_EQ(ServerNamed("fs")->activation_status, "active");
  // Another program than the stored "search": a server of its own.
  auto search = ServerNamed("Search") ? ServerNamed("Search") : ServerNamed("Search (Cursor)");
  ASSERT_TRUE(search);
  EXPECT_NE(search->id, "s-search");
  EXPECT_FALSE(ServerNamed("mine"));
  ASSERT_TRUE(Eventually([&] { return HubCount("server.registered") == 1; }));
  bool global = false;
  for (const auto& m : Hub())
    global = global || m.find(R"({"client":"cursor","count":3,"source":"global_config"})") != std::string::npos;
  EXPECT_TRUE(global);
}

// A server found in a client file while the daemon runs says whether it starts, as those found
// at start-up do: the card of a server Restore gave back to its client is not left "unknown".
TEST_F(GlobalWatchTest, NewStdioServersAreProbed) {
  const fs::path file = fs::path(home_.Path()) / ".cursor" / "mcp.json";
  RenameSave(file, std::string(R"({"mcpServers":{"good":{"command":")") + CORVD_MCP_FIXTURE_SERVER +
                       R"(","args":["stdio"]},"broken":{"command":"/nonexistent/mcp-server"},)"
                       R"("web":{"url":"https://example.com/mcp"}}})");
  ASSERT_TRUE(Eventually(
      [&] {
        auto good = ServerNamed("good");
        auto broken = ServerNamed("broken");
        return good && broken && good->conn_status == "connected" && broken->conn_status == "disconnected";
      },
      30s));
  EXPECT_TRUE(ServerNamed("good")->last_seen_at.Valid);
  EXPECT_FALSE(ServerNamed("broken")->last_seen_at.Valid);
  // A remote server is not started; its state is its own.
  EXPECT_EQ(ServerNamed("web")->conn_status, "unknown");
}

}  // namespace
