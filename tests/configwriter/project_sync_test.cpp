// Project configuration sync against a real store and project folders in a temporary HOME.
#include "configwriter/project_sync.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include "base/json.hpp"
#include "configwriter/project_files_lock.hpp"
#include "configwriter/ruleset_injection.hpp"
#include "db/queries_client_entries.hpp"
#include "db/test_store.hpp"
#include "discovery/descriptor_registry.hpp"
#include "fixtures/clients/client_home.hpp"
#include "fixtures/clients/log_capture.hpp"
#include "platform/platform.hpp"

namespace fs = std::filesystem;
namespace db = corvd::db;
using namespace corvd::configwriter;
using corvd::testing::ClientHome;
using corvd::testing::Slurp;
using corvd::testing::WriteText;

namespace {

class ProjectSyncTest : public corvd::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    shim_ = corvd::testing::EnsureShimBesideTestBinary();
    corvd::discovery::ClearSharedRegistry();
    project_ = home_.Path() + "/work/app";
    fs::create_directories(project_);
  }
  void TearDown() override {
    corvd::discovery::ClearSharedRegistry();
    StoreTest::TearDown();
  }

  // An active project whose default ruleset is rs.
  void AddProject(const std::string& id, const std::string& path, const std::string& rs,
                  const std::string& status = "active", bool withDefault = true) {
    ASSERT_TRUE(W<db::ProjectQueries>().InsertProjectPath(ctx_, id, path, rs, status));
    if (withDefault) {
      ASSERT_TRUE(W<db::ProjectQueries>().InsertProjectRuleset(ctx_, "pr-" + id, id, rs, 1));
    }
  }
  void InRuleset(const std::string& rs, const std::string& server) {
    ASSERT_TRUE(W<db::RulesetQueries>().UpsertRulesetServerMode(ctx_, "m-" + rs + server, rs, server, "full-access"));
  }
  // The project's default ruleset "rs" holds Claude Code's server "alpha" (s1), listed in placeFile.
  void AlphaInTheProjectsRuleset(const std::string& placeFile, bool routed) {
    AddRuleset("rs", "Work");
    AddServer("s1", "alpha", "shim", "/cfg.json", "stdio", "claude-code");
    AddPlace("s1", "claude-code", placeFile, "alpha", routed);
    InRuleset("rs", "s1");
    AddProject("p1", project_, "rs");
  }
  boost::json::object Servers(const std::string& file, const std::string& key = "mcpServers") {
    auto v = corvd::base::json::Parse(Slurp(file));
    EXPECT_TRUE(v) << file;
    if (!v) return {};
    return v->as_object().at(key).as_object();
  }
  boost::json::object ShimFor(const std::string& id) {
    auto [cmd, args] = corvd::platform::ShimConfig(id);
    boost::json::array a;
    for (const auto& s : args) a.emplace_back(s);
    return {{"command", cmd}, {"args", a}};
  }

  ClientHome home_;
  std::string shim_;
  std::string project_;
  corvd::testing::LogCapture log_;
};

TEST_F(ProjectSyncTest, ShimEntriesOfTheDefaultRulesetOnly) {
  AddRuleset("rs", "Work");
  AddServer("s1", "alpha", "shim");
  AddServer("s2", "beta", "proxied");
  AddServer("s3", "gamma", "direct");
  InRuleset("rs", "s1");
  InRuleset("rs", "s2");
  InRuleset("rs", "s3");
  ASSERT_TRUE(W<db::RulesetQueries>().UpsertToolOverride(ctx_, "o1", "rs", "s2", "", "disabled"));
  AddProject("p1", project_, "rs");
  // Every project-capable client lists the servers.
  for (const char* client : {"claude-code", "vscode", "cursor"})
    for (const char* id : {"s1", "s2", "s3"}) AddPlace(id, client, "/" + std::string(client) + ".json", id, false);

  ProjectSync sync(*db_);
  sync.syncAllActiveProjects(ctx_);
  auto claude = Servers(project_ + "/.mcp.json");
  ASSERT_EQ(claude.size(), 1u);
  EXPECT_EQ(claude.at("alpha").as_object(), ShimFor("s1"));
  EXPECT_EQ(Servers(project_ + "/.vscode/mcp.json", "servers"), claude);
  EXPECT_FALSE(fs::exists(project_ + "/.cursor/mcp.json"));  // Cursor is not set up here

  home_.Write(".cursor/mcp.json", "{\"mcpServers\": {}}");
  corvd::discovery::ClearSharedRegistry();
  sync.syncAllActiveProjects(ctx_);
  EXPECT_EQ(Servers(project_ + "/.cursor/mcp.json"), claude);
}

// A client's project file gets only the servers that client lists; a file with nothing to hold is
// never made, and one the sync made goes again, with its folder, once it holds nothing.
TEST_F(ProjectSyncTest, OnlyTheClientsThatListAServerGetIt) {
  AddRuleset("rs", "Work");
  AddServer("s1", "alpha", "shim");
  InRuleset("rs", "s1");
  AddProject("p1", project_, "rs");
  AddPlace("s1", "vscode", "/code.json", "alpha", true);
  ProjectSync sync(*db_);
  sync.syncAllActiveProjects(ctx_);
  EXPECT_EQ(Servers(project_ + "/.vscode/mcp.json", "servers").at("alpha").as_object(), ShimFor("s1"));
  EXPECT_FALSE(fs::exists(project_ + "/.mcp.json"));
  EXPECT_FALSE(fs::exists(project_ + "/.vscode/mcp.json.bak"));
  EXPECT_EQ(Text("SELECT client || '|' || made_file FROM synced_entries"), "vscode|1");

  ASSERT_TRUE(W<db::RulesetQueries>().DeleteRulesetServerMode(ctx_, "rs", "s1"));
  sync.syncAllActiveProjects(ctx_);
  EXPECT_FALSE(fs::exists(project_ + "/.vscode"));
  EXPECT_TRUE(fs::is_empty(project_));
  EXPECT_EQ(Text("SELECT COUNT(*) FROM synced_entries"), "0");
}

// What the sync wrote into a project goes when the project is no longer served (deleted here),
// by its record; the user's entries, and an entry of theirs that looks like ours, stay.
TEST_F(ProjectSyncTest, WhatTheSyncWroteGoesWithTheProjectByItsRecord) {
  AddRuleset("rs", "Work");
  AddServer("s1", "alpha", "shim");
  InRuleset("rs", "s1");
  AddProject("p1", project_, "rs");
  AddPlace("s1", "claude-code", "/claude.json", "alpha", true);
  const std::string local = R"({"url": "http://127.0.0.1:8001/mcp/"})";
  WriteText(project_ + "/.mcp.json", R"({"mcpServers": {"local": )" + local + "}}");
  ProjectSync sync(*db_);
  sync.syncAllActiveProjects(ctx_);
  ASSERT_TRUE(Servers(project_ + "/.mcp.json").contains("alpha"));
  ASSERT_TRUE(W<db::ProjectQueries>().DeleteProjectPath(ctx_, "p1"));
  sync.ReconcileInjection(ctx_);
  auto servers = Servers(project_ + "/.mcp.json");
  EXPECT_FALSE(servers.contains("alpha"));
  EXPECT_EQ(corvd::base::json::Marshal(servers.at("local")), R"({"url":"http://127.0.0.1:8001/mcp/"})");
  EXPECT_EQ(Text("SELECT COUNT(*) FROM synced_entries"), "0");
}

TEST_F(ProjectSyncTest, UserEntriesStayOwnedEntriesFollowTheRuleset) {
  AddRuleset("rs", "Work");
  AddServer("s1", "alpha", "shim");
  AddServer("s9", "my-own", "proxied");
  InRuleset("rs", "s1");
  InRuleset("rs", "s9");
  AddProject("p1", project_, "rs");
  AddPlace("s1", "claude-code", "/claude.json", "alpha", true);
  AddPlace("s9", "claude-code", "/claude.json", "my-own", true);
  // An earlier shim of the sync's own, recorded.
  ASSERT_TRUE(W<db::ClientEntryQueries>().UpsertSyncedEntry(ctx_, project_ + "/.mcp.json", "retired", "old",
                                                            "claude-code", false));
  WriteText(project_ + "/.mcp.json",
            R"({"note": "kept", "mcpServers": {"user-tool": {"command": "node", "args": ["tools/server.js"]},
                "retired": {"command": ")" +
                shim_ + R"(", "args": ["--server", "old"]},
                "Corvendal": {"command": ")" +
                shim_ + R"(", "args": ["--server", "corvendal"]},
                "my-own": {"command": "python3"}}})");
  ProjectSync sync(*db_);
  ASSERT_TRUE(sync.syncProjectConfig(ctx_, project_, "rs"));
  auto servers = Servers(project_ + "/.mcp.json");
  EXPECT_TRUE(servers.contains("user-tool"));
  EXPECT_FALSE(servers.contains("retired"));
  EXPECT_TRUE(servers.contains("Corvendal"));  // the control plane stays beside ruleset servers
  EXPECT_EQ(servers.at("alpha").as_object(), ShimFor("s1"));
  // The user's own entry under a ruleset server's name stays theirs.
  EXPECT_EQ(corvd::base::json::Marshal(servers.at("my-own")), R"({"command":"python3"})");
  EXPECT_TRUE(log_.Contains("syncProjectConfig: \"my-own\" in " + project_ + "/.mcp.json is the user's own entry"));
  EXPECT_NE(Slurp(project_ + "/.mcp.json").find("\"note\": \"kept\""), std::string::npos);
  EXPECT_FALSE(fs::exists(project_ + "/.mcp.json.bak"));  // project files get no copy
}

TEST_F(ProjectSyncTest, InvalidFilesAndSkippedProjects) {
  AddRuleset("rs", "Work");
  AddServer("s1", "alpha", "shim");
  InRuleset("rs", "s1");
  AddProject("p1", project_, "rs");
  AddPlace("s1", "claude-code", "/claude.json", "alpha", true);
  AddPlace("s1", "vscode", "/code.json", "alpha", true);
  std::string draft = home_.Path() + "/draft", rejected = home_.Path() + "/rejected", bare = home_.Path() + "/bare";
  AddProject("p2", draft, "rs", "draft");
  AddProject("p3", rejected, "rs", "rejected");
  AddProject("p4", bare, "rs", "active", false);
  const std::string broken = "{\n  \"servers\": {\n}";
  WriteText(project_ + "/.vscode/mcp.json", broken);

  ProjectSync sync(*db_);
  auto st = sync.syncProjectConfig(ctx_, project_, "rs");
  EXPECT_FALSE(st);
  EXPECT_EQ(Slurp(project_ + "/.vscode/mcp.json"), broken);
  EXPECT_TRUE(log_.Contains("syncProjectConfig: vscode (" + project_ + "/.vscode/mcp.json): json: "));
  EXPECT_TRUE(fs::exists(project_ + "/.mcp.json"));  // the other clients still got theirs

  sync.syncAllActiveProjects(ctx_);
  EXPECT_TRUE(log_.Contains("syncAllActiveProjects: " + project_ + ": "));
  for (const auto& p : {draft, rejected, bare}) EXPECT_FALSE(fs::exists(p)) << p;

  // VS Code reads its files with comments: the entry goes in, every comment and byte around it stays.
  const std::string commented = "{\n  // mine\n  \"servers\": {}, /* after */\n}\n";
  WriteText(project_ + "/.vscode/mcp.json", commented);
  ASSERT_TRUE(sync.syncProjectConfig(ctx_, project_, "rs"));
  const std::string vscode = Slurp(project_ + "/.vscode/mcp.json");
  EXPECT_TRUE(vscode.starts_with("{\n  // mine\n  \"servers\": {\n    \"alpha\": ")) << vscode;
  EXPECT_TRUE(vscode.ends_with("\n  }, /* after */\n}\n")) << vscode;

  // A project folder the user deleted is not made again.
  fs::remove_all(project_);
  sync.syncAllProjectsWithRuleset(ctx_, "rs");
  EXPECT_FALSE(fs::exists(project_));
  EXPECT_TRUE(log_.Has("syncProjectConfig: " + project_ + ": the folder is gone; left as it is")) << log_.Text();
}

TEST_F(ProjectSyncTest, CleaningAClientsProjectFiles) {
  AddRuleset("rs", "Work");
  AddProject("p1", project_, "rs");
  std::string owned = R"({"command": ")" + shim_ + R"(", "args": ["--server", "x"]})";
  auto record = [&](const std::string& file, const std::string& client) {
    ASSERT_TRUE(W<db::ClientEntryQueries>().UpsertSyncedEntry(ctx_, file, "a", "x", client, false));
  };
  WriteText(project_ + "/.vscode/mcp.json", R"({"servers": {"a": )" + owned + "}}");
  WriteText(project_ + "/.mcp.json", R"({"mcpServers": {"a": )" + owned + "}}");
  record(project_ + "/.vscode/mcp.json", "vscode");
  record(project_ + "/.mcp.json", "claude-code");
  ProjectSync sync(*db_);
  sync.cleanProjectFilesForClient(ctx_, "vscode", false, false);
  EXPECT_FALSE(fs::exists(project_ + "/.vscode"));
  sync.cleanProjectFilesForClient(ctx_, "claude-code", false, false);
  EXPECT_FALSE(fs::exists(project_ + "/.mcp.json"));
  EXPECT_TRUE(fs::exists(project_));

  // Only what the record names goes: entries that merely look like ours (a shim no record names,
  // the user's own tools server) are the user's.
  const std::string tools = R"({"command": "/usr/local/bin/corvd", "args": ["tools-serve", "--stdio"]})";
  const std::string theirs =
      R"({"other": 1, "mcpServers": {"a": )" + owned + R"(, "t": )" + tools + R"(, "b": )" + owned + "}}";
  WriteText(project_ + "/.mcp.json", theirs);
  record(project_ + "/.mcp.json", "claude-code");
  sync.cleanProjectFilesForClient(ctx_, "claude-code", false, false);
  EXPECT_EQ(Slurp(project_ + "/.mcp.json"),
            R"({"other": 1, "mcpServers": {"t": )" + tools + R"(, "b": )" + owned + "}}");  // the rest as it was
  sync.cleanProjectFilesForClient(ctx_, "claude-code", false, false);
  sync.cleanProjectFilesForClient(ctx_, "claude-code", true, true);
  auto left = Servers(project_ + "/.mcp.json");
  EXPECT_TRUE(left.contains("t") && left.contains("b")) << Slurp(project_ + "/.mcp.json");

  // Keep: the client's servers' original entries come back.
  AddServer("s1", "alpha", "shim", "/cfg.json", "stdio", "vscode");
  ASSERT_TRUE(W<db::ServerQueries>().UpdateServerOrigConfig(
      ctx_, {corvd::db::NullString::Of("npx"), corvd::db::NullString::Of("[\"-y\",\"pkg\"]"),
             corvd::db::NullString::Of("{\"TOKEN\":\"t\"}"), "s1"}));
  sync.cleanProjectFilesForClient(ctx_, "vscode", true, true);
  auto servers = Servers(project_ + "/.vscode/mcp.json", "servers");
  EXPECT_EQ(corvd::base::json::Marshal(servers.at("alpha")),
            R"({"command":"npx","args":["-y","pkg"],"env":{"TOKEN":"t"}})");
}

TEST_F(ProjectSyncTest, StartupSyncWritesThenSweepsClientsWithoutServers) {
  AlphaInTheProjectsRuleset("/cfg.json", true);
  ProjectSync sync(*db_);
  sync.StartupSync(ctx_);
  EXPECT_TRUE(Servers(project_ + "/.mcp.json").contains("alpha"));
  EXPECT_FALSE(fs::exists(project_ + "/.vscode/mcp.json"));
  EXPECT_TRUE(log_.Has("sweepOrphanedProjectFiles: sweeping vscode (0 servers)"));
  EXPECT_EQ(Text("SELECT value FROM settings WHERE key = ?", std::string(kClaudeGlobalMigrationSetting)), "done");
}

// A server the ruleset injection wrote into the project's ".mcp.json" (here through a second ruleset
// bound to the project; it may have taken it out of a client's global file for it) stays there
// through the sync and through the sweep of a client without servers; only an explicit clean takes
// it.
TEST_F(ProjectSyncTest, TheRulesetInjectionsEntriesOutliveTheSyncAndTheSweep) {
  AddRuleset("rs", "Work");
  AddRuleset("rs2", "Also bound");
  // Listed by Claude Code too, though its row names Cursor's file: Claude Code has no server of its own.
  AddServer("s1", "alpha", "shim", "/cfg.json", "stdio", "cursor");
  AddPlace("s1", "claude-code", home_.Path() + "/.claude.json", "alpha", true);
  AddServer("s2", "beta", "shim", "/cfg.json", "stdio", "cursor");
  InRuleset("rs2", "s1");
  InRuleset("rs", "s2");
  AddProject("p1", project_, "rs");
  ASSERT_TRUE(W<db::ProjectQueries>().InsertProjectRuleset(ctx_, "pr2-p1", "p1", "rs2", 0));
  const std::string shimmed = [&] {
    boost::json::object servers{{"alpha", ShimFor("s1")},
                                {"Corvendal", ShimFor("corvendal")},
                                {"gone", ShimFor("s9")},
                                {"user-tool", {{"command", "node"}}}};
    return corvd::base::json::Marshal(boost::json::object{{"mcpServers", servers}});
  }();
  WriteText(project_ + "/.mcp.json", shimmed);

  ProjectSync sync(*db_);
  sync.StartupSync(ctx_);
  EXPECT_TRUE(log_.Has("sweepOrphanedProjectFiles: sweeping claude-code (0 servers)"));
  auto servers = Servers(project_ + "/.mcp.json");
  EXPECT_EQ(servers.at("alpha").as_object(), ShimFor("s1"));
  // The default ruleset's entry goes with the sweep of a client without servers, as always.
  EXPECT_FALSE(servers.contains("beta"));
  EXPECT_TRUE(servers.contains("Corvendal"));
  EXPECT_TRUE(servers.contains("user-tool"));
  EXPECT_FALSE(servers.contains("gone"));  // no ruleset of the project uses it
  // Other clients' project files follow the default ruleset alone.
  EXPECT_FALSE(fs::exists(project_ + "/.vscode/mcp.json"));

  // The sync of the default ruleset alone keeps them too.
  ASSERT_TRUE(sync.syncProjectConfig(ctx_, project_, "rs"));
  EXPECT_TRUE(Servers(project_ + "/.mcp.json").contains("alpha"));

  // Ejecting the client that reads the file strips every entry of ours.
  sync.cleanProjectFilesForClient(ctx_, "claude-code", false, false);
  servers = Servers(project_ + "/.mcp.json");
  EXPECT_EQ(servers.size(), 1u);
  EXPECT_TRUE(servers.contains("user-tool"));
}

// The sync, the ruleset injection and the cleaning each wait for a writer already at the project
// files: one that wrote from what it read before another's change would leave a file made by the
// one and recorded as found by the other, behind once both had taken their entries out.
TEST_F(ProjectSyncTest, EachWriterOfTheProjectFilesWaitsForTheOneAtWork) {
  AlphaInTheProjectsRuleset(home_.Path() + "/.claude.json", true);
  const std::string file = project_ + "/.mcp.json";
  ProjectSync sync(*db_);
  struct Writer {
    std::string name;
    std::function<void()> prepare;
    std::function<void()> write;
    bool leavesFile;
  };
  const std::vector<Writer> writers = {
      {"sync", [] {}, [&] { ASSERT_TRUE(sync.syncProjectConfig(ctx_, project_, "rs")); }, true},
      {"injection", [] {}, [&] { RulesetInjection(*db_).Run(ctx_, {}, false, 0); }, true},
      {"cleaning",
       [&] {
         WriteText(file, corvd::base::json::Marshal(boost::json::object{{"mcpServers", {{"a", ShimFor("s1")}}}}));
         ASSERT_TRUE(W<db::ClientEntryQueries>().UpsertSyncedEntry(ctx_, file, "a", "s1", "claude-code", false));
       },
       [&] { sync.cleanProjectFilesForClient(ctx_, "claude-code", false, false); }, false},
  };
  for (const auto& w : writers) {
    fs::remove(file);
    w.prepare();
    const bool before = fs::exists(file);
    std::unique_lock held(ProjectFilesLock());
    std::thread writer(w.write);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(fs::exists(file), before) << w.name << " wrote while another writer was at work";
    held.unlock();
    writer.join();
    EXPECT_EQ(fs::exists(file), w.leavesFile) << w.name;
  }
}

// A store that cannot say whether a project keeps its default ruleset takes nothing out of its
// files: the sync's entries stay until a read says the project is no longer served.
TEST_F(ProjectSyncTest, AFailedReadOfTheProjectsDefaultTakesNothingOut) {
  AlphaInTheProjectsRuleset("/cfg.json", false);
  ProjectSync sync(*db_);
  ASSERT_TRUE(sync.syncProjectConfig(ctx_, project_, "rs"));
  const std::string file = project_ + "/.mcp.json";
  ASSERT_TRUE(Servers(file).contains("alpha"));

  Exec("ALTER TABLE project_rulesets RENAME TO project_rulesets_aside");
  sync.ReconcileInjection(ctx_);
  EXPECT_TRUE(Servers(file).contains("alpha"));
  EXPECT_EQ(Text("SELECT COUNT(*) FROM synced_entries"), "1");
  EXPECT_TRUE(log_.Contains("whether " + project_ + " keeps its default ruleset: no such table"));

  Exec("ALTER TABLE project_rulesets_aside RENAME TO project_rulesets");
  Exec("DELETE FROM project_rulesets");
  sync.ReconcileInjection(ctx_);
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(Text("SELECT COUNT(*) FROM synced_entries"), "0");
}

// Only the old global form goes; the entry protection writes now stays (also for a server the
// store does not know: the store may be the one that was lost), and the file keeps a backup.
TEST_F(ProjectSyncTest, ClaudeGlobalMigrationRunsOnce) {
  const std::string before = R"({"numStartups": 3, "mcpServers": {
      "stale": {"command": ")" +
                             shim_ + R"(", "env": {"CORVD_SERVER_ID": "s1"}},
      "protected": {"command": ")" +
                             shim_ + R"(", "args": ["--server", "s9"], "env": {"CORVD_SERVER_ID": "s9",
          "CORVD_ORIG_COMMAND": "node", "CORVD_ORIG_ARGS": "[]", "CORVD_ORIG_ENV": "{}", "CORVD_CLIENT": "claude-code"}},
      "plane": {"command": ")" +
                             shim_ + R"(", "env": {"CORVD_SERVER_ID": "corvendal"}},
      "noid": {"command": "/usr/bin/corvd", "env": {}},
      "user": {"command": "npx", "env": {"CORVD_SERVER_ID": "s2"}}}})";
  std::string path = home_.Write(".claude.json", before);
  ProjectSync sync(*db_);
  sync.migrateClaudeGlobalConfig(ctx_);
  auto servers = Servers(path);
  EXPECT_FALSE(servers.contains("stale"));
  for (const char* kept : {"protected", "plane", "noid", "user"}) EXPECT_TRUE(servers.contains(kept)) << kept;
  EXPECT_TRUE(log_.Has("migrateClaudeGlobalConfig: removed 1 stale shim entries from " + path));
  EXPECT_EQ(Slurp(path + ".bak"), before);

  home_.Write(".claude.json",
              R"({"mcpServers": {"stale": {"command": ")" + shim_ + R"(", "env": {"CORVD_SERVER_ID": "s1"}}}})");
  sync.migrateClaudeGlobalConfig(ctx_);
  EXPECT_TRUE(Servers(path).contains("stale"));  // never again once done
}

TEST_F(ProjectSyncTest, UndecodableClaudeFileLeavesTheMigrationPending) {
  home_.Write(".claude/mcp.json", "[1]");  // strict JSON, but not an object
  ProjectSync sync(*db_);
  sync.migrateClaudeGlobalConfig(ctx_);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM settings WHERE key = ?", std::string(kClaudeGlobalMigrationSetting)), 0);
  fs::remove(home_.Path() + "/.claude/mcp.json");
  sync.migrateClaudeGlobalConfig(ctx_);  // no Claude Code file at all: nothing to clean
  EXPECT_EQ(Int("SELECT COUNT(*) FROM settings WHERE key = ?", std::string(kClaudeGlobalMigrationSetting)), 1);
}

}  // namespace

TEST_F(ProjectSyncTest, LinkedProjectFilesAndFoldersAreLeftAlone) {
  AddRuleset("rs", "Work");
  AddServer("s1", "alpha", "shim");
  InRuleset("rs", "s1");
  AddProject("p1", project_, "rs");
  AddPlace("s1", "claude-code", "/claude.json", "alpha", true);
  AddPlace("s1", "vscode", "/code.json", "alpha", true);
  // A cloned repository: ".mcp.json" points at a credentials file, ".vscode" at another folder.
  const std::string secret = "{\"token\": \"s3cr3t\"}";
  WriteText(home_.Path() + "/.config/creds.json", secret);
  fs::create_symlink(home_.Path() + "/.config/creds.json", project_ + "/.mcp.json");
  fs::create_directories(home_.Path() + "/elsewhere");
  const std::string theirs = "{\"servers\": {\"x\": {\"command\": \"mine\"}}}";
  WriteText(home_.Path() + "/elsewhere/mcp.json", theirs);
  fs::create_symlink(home_.Path() + "/elsewhere", project_ + "/.vscode");

  ProjectSync sync(*db_);
  EXPECT_FALSE(sync.syncProjectConfig(ctx_, project_, "rs"));
  EXPECT_EQ(Slurp(home_.Path() + "/.config/creds.json"), secret);
  EXPECT_EQ(Slurp(home_.Path() + "/elsewhere/mcp.json"), theirs);
  EXPECT_TRUE(fs::is_symlink(project_ + "/.mcp.json"));
  for (const auto& e : fs::directory_iterator(project_))
    EXPECT_EQ(fs::is_symlink(e.path()) || e.path().filename() == ".cursor", true) << e.path();
  EXPECT_TRUE(log_.Contains(project_ + "/.mcp.json is a symbolic link inside the project; left alone"));
  EXPECT_TRUE(log_.Contains(project_ + "/.vscode/mcp.json lies behind the symbolic link " + project_ + "/.vscode"));

  // Cleaning leaves them alone too.
  sync.cleanProjectFilesForClient(ctx_, "vscode", false, false);
  sync.cleanProjectFilesForClient(ctx_, "vscode", true, false);
  EXPECT_EQ(Slurp(home_.Path() + "/elsewhere/mcp.json"), theirs);
}
