// Rulesets and projects in the real daemon: changes made over the REST API govern the next
// tool call of an AI client (the official SDK client starting corvd-shim, the reference
// "everything" server upstream) without a restart; the resolver follows projects, client
// defaults and pointer bindings at once; the project sync rewrites project files in the
// background; exec sessions survive a restart.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "base/json.hpp"
#include "daemon.hpp"
#include "db/db.hpp"
#include "db/queries_client_entries.hpp"
#include "db/queries_servers.hpp"
#include "db/typed.hpp"
#include "home_store.hpp"
#include "migrate/migrate.hpp"
#include "peers.hpp"
#include "support/files.hpp"

using namespace corvd;
using namespace std::chrono_literals;
using corvd::testing::Call;
using corvd::testing::Daemon;
using corvd::testing::OpenStore;
using corvd::testing::ShimPath;
using corvd::testing::TempHome;
using mcp::testing::Child;
namespace json = boost::json;
namespace fs = std::filesystem;

namespace {

using corvd::testing::Eventually;

constexpr const char* kDefault = "00000000-0000-0000-0000-000000000000";

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

class RulesE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = mcp::testing::PeersMissing(); !why.empty()) GTEST_SKIP() << why;
  }
  // The store with the "everything" server as "ev" (client "e2e"), then the daemon.
  void Start(bool withServer = true) {
    if (withServer) {
      auto store = OpenStore(home_);
      ASSERT_TRUE(store);
      corvd::testing::InsertNodeServer(*store, "ev", {mcp::testing::EverythingMain(), "stdio"}, "proxied");
    }
    Restart(withServer);
  }
  // As Start, with "ev" recorded as an entry of Claude Code's own file: the project sync writes a
  // server only into the project files of the clients that list it.
  void StartListedByClaudeCode() {
    {
      auto store = OpenStore(home_);
      ASSERT_TRUE(store);
      corvd::testing::InsertNodeServer(*store, "ev", {mcp::testing::EverythingMain(), "stdio"}, "proxied");
      ASSERT_TRUE(
          db::ClientEntryQueries(store->Write())
              .InsertClientEntry(base::Context::Background(), "claude-code", home_ / ".claude.json", "ev", "ev"));
    }
    Restart(true);
  }
  void Restart(bool waitServer = true) {
    daemon_.reset();
    daemon_ = std::make_unique<Daemon>(
        home_.Path(), std::vector<std::string>{"serve", "--port", "0", "--no-browser", "--no-tray"}, env_);
    port_ = daemon_->WaitListening();
    ASSERT_GT(port_, 0) << daemon_->Stderr();
    if (waitServer) {
      ASSERT_TRUE(daemon_->WaitFor("gateway: mounted /mcp/ev ", 60s)) << daemon_->Stderr();
    }
  }
  void Stop() {
    daemon_->Signal(SIGTERM);
    EXPECT_EQ(daemon_->WaitExit(), 0) << daemon_->Stderr();
    daemon_.reset();
  }
  corvd::testing::Reply Api(const std::string& method, const std::string& path, std::string body = {}) {
    return Call(port_, method, path, {}, std::move(body));
  }
  json::value ApiJSON(const std::string& method, const std::string& path, std::string body = {}) {
    auto r = Api(method, path, std::move(body));
    auto v = base::json::Parse(r.body);
    EXPECT_TRUE(v) << method << " " << path << ": " << r.status << " " << r.body;
    return v ? *v : json::value();
  }
  std::string CreateRuleset(const std::string& name) {
    auto v = ApiJSON("POST", "/api/rulesets", R"({"name":")" + name + R"("})");
    return v.is_object() ? std::string(v.at("id").as_string()) : std::string();
  }
  // One echo call by a fresh client whose shim works in dir (the client's own folder when
  // empty): the result line. With hold, the call is expected to wait for a person: it is
  // denied over the REST API and the reference comes back in the text.
  json::value Echo(const std::string& dir = {}, bool hold = false) {
    json::array steps{json::object{{"call", "echo"}, {"args", {{"message", "hi"}}}}};
    std::vector<std::string> argv = {"node", mcp::testing::SdkShimClientScript(), ShimPath(),
                                     base::json::Marshal(steps)};
    if (!dir.empty()) argv.insert(argv.begin(), {"sh", "-c", "cd \"$0\" && exec \"$@\"", dir});
    auto c = Child::Start(argv, {{"HOME", home_.Path()}, {"CORVD_SERVER_ID", "ev"}, {"XDG_RUNTIME_DIR", ""}});
    EXPECT_TRUE(c);
    if (!c) return {};
    if (hold) {
      std::string ref;
      for (int i = 0; i < 600 && ref.empty(); ++i) {
        auto v = base::json::Parse(Api("GET", "/api/approvals/pending").body);
        if (v && v->is_array() && !v->as_array().empty()) ref = std::string(v->as_array()[0].at("ref").as_string());
        if (ref.empty()) std::this_thread::sleep_for(20ms);
      }
      EXPECT_FALSE(ref.empty()) << (*c)->Stderr();
      EXPECT_EQ(Api("POST", "/api/approvals/" + ref + "/decision", R"({"kind":"deny"})").status, 200);
    }
    for (;;) {
      auto v = (*c)->NextJson(60s);
      if (!v.is_object() || !v.as_object().contains("event")) {
        EXPECT_TRUE(v.is_object()) << (*c)->Stderr();
        return v;
      }
    }
  }
  static bool Passed(const json::value& v) {
    return v.is_object() && v.as_object().contains("text") && v.at("text") == "Echo: hi";
  }
  static bool Disabled(const json::value& v) {
    return v.is_object() && v.as_object().contains("error") &&
           std::string(v.at("error").at("message").as_string())
                   .find("tool \"echo\" is disabled by governance policy") != std::string::npos;
  }
  // The newest audit row's decision, once n rows are stored.
  std::string LastDecision(int n) {
    auto store = OpenStore(home_);
    for (int i = 0; i < 300 && store; ++i) {
      auto count =
          db::typed::One<int64_t>(store->Read(), base::Context::Background(), "SELECT COUNT(*) FROM audit_log");
      if (count && *count >= n) break;
      std::this_thread::sleep_for(20ms);
    }
    auto d = db::typed::One<std::string>(store->Read(), base::Context::Background(),
                                         "SELECT decision FROM audit_log ORDER BY rowid DESC LIMIT 1");
    return d ? *d : std::string();
  }
  TempHome home_;
  std::vector<std::pair<std::string, std::string>> env_;  // the daemon's own additions
  std::unique_ptr<Daemon> daemon_;
  int port_ = 0;
};

TEST_F(RulesE2E, ModesSetOverRestGovernTheNextCall) {
  Start();
  const std::string def = kDefault;
  const std::string tool = "/api/rulesets/" + def + "/servers/ev/tools/echo/mode";
  EXPECT_TRUE(Passed(Echo()));
  int rows = 1;
  // A tool mode.
  ASSERT_EQ(Api("PUT", tool, R"({"mode":"disabled"})").status, 200);
  EXPECT_TRUE(Disabled(Echo()));
  EXPECT_EQ(LastDecision(++rows), "DENY");
  ASSERT_EQ(Api("PUT", tool, R"({"mode":"approval"})").status, 200);
  auto held = Echo({}, true);
  EXPECT_NE(base::json::Marshal(held).find("Request denied by user"), std::string::npos) << held;
  ++rows;
  ASSERT_EQ(Api("DELETE", tool).status, 204);
  EXPECT_TRUE(Passed(Echo()));
  ++rows;
  // The ruleset's own access mode for the server.
  ASSERT_EQ(Api("PUT", "/api/rulesets/" + def + "/servers/ev/mode", R"({"access_mode":"no-access"})").status, 200);
  EXPECT_TRUE(Disabled(Echo()));
  EXPECT_EQ(LastDecision(++rows), "DENY");
  ASSERT_EQ(Api("DELETE", "/api/rulesets/" + def + "/servers/ev/mode").status, 204);
  EXPECT_TRUE(Passed(Echo()));
  ++rows;
  // Bulk mode.
  ASSERT_EQ(Api("PUT", "/api/rulesets/" + def + "/servers/ev/bulk-mode", R"({"mode":"disabled"})").status, 200);
  EXPECT_TRUE(Disabled(Echo()));
  ++rows;
  ASSERT_EQ(Api("DELETE", "/api/rulesets/" + def + "/servers/ev/bulk-mode").status, 204);
  EXPECT_TRUE(Passed(Echo()));
  ++rows;
  // The server's own access mode, once the ruleset's own (left by bulk mode) is gone.
  EXPECT_EQ(ApiJSON("GET", "/api/rulesets/" + def).at("server_modes").at(0).at("access_mode"), "full-access");
  ASSERT_EQ(Api("DELETE", "/api/rulesets/" + def + "/servers/ev/mode").status, 204);
  ASSERT_EQ(Api("PUT", "/api/servers/ev/access-mode", R"({"access_mode":"no-access"})").status, 200);
  EXPECT_TRUE(Disabled(Echo()));
  ++rows;
  ASSERT_EQ(Api("PUT", "/api/servers/ev/access-mode", R"({"access_mode":"read-only"})").status, 200);
  EXPECT_TRUE(Passed(Echo()));
  ++rows;
  // Lockdown until the override is cleared.
  EXPECT_EQ(Api("POST", "/api/override/lockdown").body, R"({"override":"lockdown"})"
                                                        "\n");
  EXPECT_TRUE(Disabled(Echo()));
  EXPECT_EQ(LastDecision(++rows), "DENY");
  EXPECT_EQ(Api("DELETE", "/api/override").body, R"({"override":"none"})"
                                                 "\n");
  EXPECT_TRUE(Passed(Echo()));
}

TEST_F(RulesE2E, TheResolverFollowsProjectsClientDefaultsAndBindings) {
  Start();
  corvd::testing::TempDir inside("proj"), outside("elsewhere");
  // "closed" disables echo; "open" does not.
  const std::string closed = CreateRuleset("closed"), open = CreateRuleset("open");
  ASSERT_EQ(Api("PUT", "/api/rulesets/" + closed + "/servers/ev/tools/echo/mode", R"({"mode":"disabled"})").status,
            200);
  auto project =
      ApiJSON("POST", "/api/projects", R"({"path":")" + inside.Path() + R"(","ruleset_id":")" + closed + R"("})");
  const std::string id(project.at("id").as_string());
  EXPECT_TRUE(Disabled(Echo(inside.Path())));
  EXPECT_TRUE(Passed(Echo(outside.Path())));
  // Set-default, detach and delete move it.
  ASSERT_EQ(Api("POST", "/api/projects/" + id + "/rulesets", R"({"ruleset_id":")" + open + R"("})").status, 201);
  ASSERT_EQ(Api("PUT", "/api/projects/" + id + "/rulesets/" + open + "/set-default").status, 200);
  EXPECT_TRUE(Passed(Echo(inside.Path())));
  ASSERT_EQ(Api("PUT", "/api/projects/" + id + "/rulesets/" + closed + "/set-default").status, 200);
  ASSERT_EQ(Api("DELETE", "/api/projects/" + id + "/rulesets/" + closed).status, 204);  // open becomes the default
  EXPECT_TRUE(Passed(Echo(inside.Path())));
  ASSERT_EQ(Api("PUT", "/api/projects/" + id, R"({"ruleset_id":")" + open + R"("})").status, 200);
  // A loaded pointer binding goes before the project path.
  ASSERT_EQ(Api("POST", "/api/project-pointers/load",
                R"({"path":")" + inside.Path() + R"(","contents":{"ruleset":"closed"}})")
                .status,
            201);
  EXPECT_TRUE(Disabled(Echo(inside.Path())));
  auto bindings = ApiJSON("GET", "/api/project-pointers");
  ASSERT_EQ(Api("DELETE", "/api/project-pointers/" + std::string(bindings.at(0).at("id").as_string())).status, 204);
  EXPECT_TRUE(Passed(Echo(inside.Path())));
  // Rejected and deleted projects leave the folder to the global default; so does a client
  // default, until it is deleted.
  ASSERT_EQ(Api("POST", "/api/projects/" + id + "/reject").status, 204);
  // (A folder not seen before: one the gateway has seen may have become a draft project.)
  corvd::testing::TempDir fresh("fresh");
  ASSERT_EQ(Api("PUT", "/api/clients/e2e/ruleset", R"({"ruleset_id":")" + closed + R"("})").status, 200);
  EXPECT_TRUE(Disabled(Echo(inside.Path())));
  EXPECT_TRUE(Disabled(Echo(fresh.Path())));
  ASSERT_EQ(Api("DELETE", "/api/clients/e2e/ruleset").status, 204);
  EXPECT_TRUE(Passed(Echo(fresh.Path())));
  ASSERT_EQ(Api("DELETE", "/api/projects/" + id).status, 204);
  EXPECT_TRUE(Passed(Echo(inside.Path())));
}

// A folder where sessions ran is only a draft until the user confirms it: it decides nothing,
// neither inside an active project nor against a client default, before or after a restart.
TEST_F(RulesE2E, DraftProjectsSteerNothingUntilConfirmed) {
  Start();
  corvd::testing::TempDir project("p"), seen("seen");
  fs::create_directories(project / "sub");
  const std::string sub = project / "sub";
  const std::string dev = CreateRuleset("dev");
  ASSERT_EQ(Api("PUT", "/api/rulesets/" + dev + "/servers/ev/mode", R"({"access_mode":"no-access"})").status, 200);
  ASSERT_EQ(
      Api("POST", "/api/projects", R"({"path":")" + project.Path() + R"(","ruleset_id":")" + dev + R"("})").status,
      201);
  auto hasProject = [&](const std::string& path) {
    const auto projects = ApiJSON("GET", "/api/projects");
    for (const auto& p : projects.as_array())
      if (p.at("path") == json::value(path)) return std::string(p.at("id").as_string());
    return std::string();
  };
  EXPECT_TRUE(Disabled(Echo(sub)));
  EXPECT_TRUE(Disabled(Echo(sub)));
  // A folder inside an active project is not a new draft.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(hasProject(sub), "");

  // A folder seen once becomes a draft on the global default; a client default set later
  // still decides there.
  EXPECT_TRUE(Passed(Echo(seen.Path())));
  std::string draft;
  ASSERT_TRUE(Eventually([&] { return !(draft = hasProject(seen.Path())).empty(); })) << daemon_->Stderr();
  ASSERT_EQ(Api("PUT", "/api/clients/e2e/ruleset", R"({"ruleset_id":")" + dev + R"("})").status, 200);
  EXPECT_TRUE(Disabled(Echo(seen.Path())));

  Stop();
  Restart();
  EXPECT_TRUE(Disabled(Echo(sub)));
  EXPECT_TRUE(Disabled(Echo(seen.Path())));
  // Confirmed, the draft's ruleset (the global default) steers from the next session on.
  ASSERT_EQ(Api("POST", "/api/projects/" + draft + "/confirm").status, 200);
  EXPECT_TRUE(Passed(Echo(seen.Path())));
  Stop();
  Restart();
  EXPECT_TRUE(Passed(Echo(seen.Path())));
}

// A notification that cannot be shown, for want of a notification service or because it
// refuses, costs one debug record.
TEST_F(RulesE2E, NotificationsThatCannotBeShownCostADebugRecord) {
  env_ = {{"CORVD_LOG_LEVEL", "debug"}};
  Start();
  corvd::testing::TempDir fresh("notify");
  EXPECT_TRUE(Passed(Echo(fresh.Path())));  // a new folder: the new-project notice
  EXPECT_TRUE(daemon_->WaitFor(R"x("msg":"notify: new project notification failed (best-effort)","error":")x"))
      << daemon_->Stderr();
  EXPECT_NE(daemon_->Stderr().find("notify-send"), std::string::npos);

  const std::string bin = home_ / "fakebin";
  fs::create_directories(bin);
  std::ofstream(bin + "/notify-send") << "#!/bin/sh\nexit 1\n";
  fs::permissions(bin + "/notify-send", fs::perms::owner_all);
  const char* path = std::getenv("PATH");
  env_.emplace_back("PATH", bin + ":" + (path ? path : "/usr/bin:/bin"));
  Stop();
  Restart();
  ASSERT_EQ(
      Api("PUT", "/api/rulesets/" + std::string(kDefault) + "/servers/ev/tools/echo/mode", R"({"mode":"disabled"})")
          .status,
      200);
  EXPECT_TRUE(Disabled(Echo()));  // a refused call: the refusal notice
  EXPECT_TRUE(daemon_->WaitFor(R"x("msg":"notify: send failed (best-effort)","error":"exit status 1")x"))
      << daemon_->Stderr();
}

TEST_F(RulesE2E, TheProjectSyncRewritesProjectFilesInTheBackground) {
  StartListedByClaudeCode();
  corvd::testing::TempDir dir("sync"), planted("planted"), away("away");
  // Planted links point outside the folders: a ".vscode" folder link in one, a
  // ".mcp.json.bak" file link in the other.
  fs::create_symlink(away.Path(), dir / ".vscode");
  std::ofstream(away / "keep") << "keep\n";
  fs::create_symlink(away / "keep", planted / ".mcp.json.bak");
  const std::string r = CreateRuleset("synced");
  ASSERT_EQ(Api("PUT", "/api/rulesets/" + r + "/servers/ev/mode", R"({"access_mode":"full-access"})").status, 200);
  // The daemon's start-up sync and this mode's sync of the ruleset run in the background; on a
  // busy machine either may still be listing projects when the ones below are added, and would
  // then write their files too. Both are left to end before the projects exist.
  std::this_thread::sleep_for(1s);
  std::string id;
  for (const auto* folder : {&dir, &planted}) {
    auto project =
        ApiJSON("POST", "/api/projects", R"({"path":")" + folder->Path() + R"(","ruleset_id":")" + r + R"("})");
    if (folder == &dir) id = std::string(project.at("id").as_string());
  }
  EXPECT_FALSE(fs::exists(dir / ".mcp.json"));  // creating starts no sync
  ASSERT_EQ(Api("PUT", "/api/projects/" + id, R"({"ruleset_id":")" + r + R"("})").status, 200);
  ASSERT_TRUE(Eventually([&] { return ReadAll(dir / ".mcp.json").find("\"ev\"") != std::string::npos; }))
      << daemon_->Stderr();
  // A single tool mode leaves the file alone.
  fs::remove(dir / ".mcp.json");
  ASSERT_EQ(Api("PUT", "/api/rulesets/" + r + "/servers/ev/tools/echo/mode", R"({"mode":"disabled"})").status, 200);
  std::this_thread::sleep_for(1s);
  EXPECT_FALSE(fs::exists(dir / ".mcp.json"));
  // Bulk mode "disabled" rewrites the files of every project of the ruleset, without the server.
  ASSERT_EQ(Api("PUT", "/api/projects/" + id, R"({"ruleset_id":")" + r + R"("})").status, 200);
  ASSERT_TRUE(Eventually([&] { return ReadAll(dir / ".mcp.json").find("\"ev\"") != std::string::npos; }))
      << daemon_->Stderr();
  ASSERT_EQ(Api("PUT", "/api/rulesets/" + r + "/servers/ev/bulk-mode", R"({"mode":"disabled"})").status, 200);
  EXPECT_TRUE(Eventually([&] { return ReadAll(dir / ".mcp.json").find("\"ev\"") == std::string::npos; }))
      << ReadAll(dir / ".mcp.json");
  std::this_thread::sleep_for(500ms);  // the other project's sync ran in the same task
  // Nothing was written through the links.
  EXPECT_EQ(ReadAll(away / "keep"), "keep\n");
  EXPECT_FALSE(fs::exists(away / "mcp.json"));
  EXPECT_TRUE(fs::is_symlink(dir / ".vscode"));
  EXPECT_TRUE(fs::is_symlink(planted / ".mcp.json.bak"));
}

TEST_F(RulesE2E, AProjectAtHomeLeavesTheClientsGlobalFilesAlone) {
  // Cursor's global file is ~/.cursor/mcp.json, which is also its project file of a project at ~.
  fs::create_directories(home_ / ".cursor");
  const std::string global = R"({"mcpServers":{"mine":{"command":"x"}}})";
  std::ofstream(home_ / ".cursor/mcp.json") << global;
  StartListedByClaudeCode();
  const std::string r = CreateRuleset("home");
  ASSERT_EQ(Api("PUT", "/api/rulesets/" + r + "/servers/ev/mode", R"({"access_mode":"full-access"})").status, 200);
  auto project = ApiJSON("POST", "/api/projects", R"({"path":")" + home_.Path() + R"(","ruleset_id":")" + r + R"("})");
  ASSERT_EQ(Api("PUT", "/api/projects/" + std::string(project.at("id").as_string()), R"({"ruleset_id":")" + r + R"("})")
                .status,
            200);
  ASSERT_TRUE(Eventually([&] { return ReadAll(home_ / ".mcp.json").find("\"ev\"") != std::string::npos; }))
      << daemon_->Stderr();
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(ReadAll(home_ / ".cursor/mcp.json"), global);
}

TEST_F(RulesE2E, ExecSessionsAreListedAgainAfterARestartUntilDeleted) {
  Start(false);
  EXPECT_EQ(Api("POST", "/api/exec-sessions", R"({"id":"run-1","profile":"p","project_root":"/r"})").status, 201);
  EXPECT_EQ(Api("POST", "/api/exec-sessions", R"({"id":"run-2"})").status, 201);
  auto list = ApiJSON("GET", "/api/exec-sessions");
  EXPECT_EQ(list.as_array().size(), 2u);
  // A stop right after the request still stores the row.
  Stop();
  Restart(false);
  list = ApiJSON("GET", "/api/exec-sessions");
  ASSERT_EQ(list.as_array().size(), 2u) << list;
  std::map<std::string, std::string> profiles;
  for (const auto& s : list.as_array()) profiles[std::string(s.at("id").as_string())] = s.at("profile").as_string();
  EXPECT_EQ(profiles["run-1"], "p");
  EXPECT_EQ(Api("DELETE", "/api/exec-sessions/run-1").status, 204);
  Stop();
  Restart(false);
  list = ApiJSON("GET", "/api/exec-sessions");
  ASSERT_EQ(list.as_array().size(), 1u) << list;
  EXPECT_EQ(list.at(0).at("id").as_string(), "run-2");
}

}  // namespace
