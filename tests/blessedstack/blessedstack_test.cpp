/*
 * Tests how a project's folder and settings decide which tool servers run, and how those are
 * started and stopped. The first test finds project roots and reads corvd.yaml; two more work on
 * the .claude folder, with its deny list and its lock file. The StackTest cases put fake programs
 * first on PATH, so that SetupBlessedStack starts scripts that log their arguments. PATH belongs
 * to the whole process, so the fixture puts it back after each test.
 */
#include "blessedstack/blessedstack.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace corvd::blessedstack {
namespace {

using corvd::testing::ReadText;
using corvd::testing::WriteText;

namespace fs = std::filesystem;

TEST(ProjectFacts, RootsAndConfig) {
  testing::TempDir dir;
  const std::string proj = dir.Path() + "/p";
  WriteText(proj + "/package.json", "{}");
  fs::create_directories(proj + "/a/b");
  // The search climbs from a/b to the nearest folder holding a marker such as package.json; with
  // none found, as for bare/x below, the starting folder is the root.
  EXPECT_EQ(DetectProjectRoot(proj + "/a/b"), proj);
  fs::create_directories(dir.Path() + "/bare/x");
  EXPECT_EQ(DetectProjectRoot(dir.Path() + "/bare/x"), dir.Path() + "/bare/x");
  // A marker in the home folder is not looked at, nor is anything above it.
  const std::string home = dir.Path() + "/home";
  WriteText(home + "/package.json", "{}");
  // This marker above the home is written only now. Any earlier, it would have made the temporary
  // folder the root of bare/x in the check above, as the last case below shows.
  WriteText(dir.Path() + "/go.mod", "module x\n");
  fs::create_directories(home + "/code/x");
  WriteText(home + "/code/app/Cargo.toml", "");
  fs::create_directories(home + "/code/app/src");
  struct Case {
    std::string from, want;
  };
  // The home is passed with a trailing slash and must still match. From code/x only the home's own
  // marker lies above, so code/x stays the root, while Cargo.toml below the home counts for
  // code/app/src.
  for (const auto& c : std::vector<Case>{{home + "/code/x", home + "/code/x"},
                                         {home + "/code/app/src", home + "/code/app"},
                                         {home, home},
                                         {dir.Path() + "/bare/x", dir.Path()}})
    EXPECT_EQ(DetectProjectRoot(c.from, home + "/"), c.want) << c.from;

  // On record, the project holds a folder with a marker made since; the folder itself on record,
  // or no folder on record above it, leaves it as found; the home, above it and "/" never count.
  struct Recorded {
    std::string detected;
    std::vector<std::string> recorded;
    std::string want;
  };
  // The nearest recorded folder wins, so /r/a beats /r, and its trailing slash is dropped. /rs is
  // a sibling of /r and not a parent of /r/src, and relative or empty records are passed over.
  for (const auto& c : std::vector<Recorded>{
           {"/r/src", {"/r"}, "/r"},
           {"/r/a/b", {"/r", "/r/a/"}, "/r/a"},
           {"/r/src", {"/r", "/r/src"}, "/r/src"},
           {"/r/src", {"/rs", "relative", ""}, "/r/src"},
           {"/h/code/x", {"/h", "/", "/h/code/x/y"}, "/h/code/x"},
       })
    EXPECT_EQ(ProjectRootOnRecord(c.detected, c.recorded, "/h"), c.want) << c.detected;

  // A project without corvd.yaml is no error and yields an empty configuration.
  auto none = LoadProjectConfig(proj);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->profile, "");
  // The unknown key at the end must not fail the load.
  WriteText(proj + "/corvd.yaml",
            "profile: team\nblessed_stack:\n  filesystem:\n    allowed_paths: [/a, /b]\n  git:\n    repo_path: /r\n"
            "    disabled: true\n  fetch:\n    allowed_domains: [x.org]\nother: 1\n");
  auto cfg = LoadProjectConfig(proj);
  ASSERT_TRUE(cfg) << cfg.error().Message();
  EXPECT_EQ(cfg->profile, "team");
  EXPECT_EQ(cfg->blessed_stack.filesystem.allowed_paths, (std::vector<std::string>{"/a", "/b"}));
  EXPECT_EQ(cfg->blessed_stack.git.repo_path, "/r");
  EXPECT_TRUE(cfg->blessed_stack.git.disabled);
  // A list where a mapping belongs and a word that is no boolean must each fail the load, not fall
  // back to a default.
  for (const char* bad : {"blessed_stack: [1, 2]\n", "blessed_stack:\n  fetch:\n    disabled: maybe\n"}) {
    WriteText(proj + "/corvd.yaml", bad);
    EXPECT_FALSE(LoadProjectConfig(proj)) << bad;
  }
}

TEST(DenyEntries, RemovesOnlyNativeToolNames) {
  testing::TempDir dir;
  struct Case {
    std::string before, after;
  };
  // Only bare tool names go. Bash(rm:*) is a narrower rule and 3 is not a string, so both stay. A
  // deny list left empty loses its key, while permissions remains as an empty object. A changed
  // file is written anew with two-space indents and its keys in their old order.
  const std::vector<Case> cases = {
      {R"j({"permissions":{"deny":["Bash","Read","Bash(rm:*)",3],"allow":["x"]},"b":1})j",
       "{\n  \"permissions\": {\n    \"deny\": [\n      \"Bash(rm:*)\",\n      3\n    ],\n    \"allow\": [\n      "
       "\"x\"\n    ]\n  },\n  \"b\": 1\n}"},
      {R"({"permissions":{"deny":["Write","Grep"]}})", "{\n  \"permissions\": {}\n}"},
      {R"({"other":"<&>"})", R"({"other":"<&>"})"},  // no permissions: untouched
  };
  for (const auto& c : cases) {
    WriteText(dir.Path() + "/.claude/settings.json", c.before);
    ASSERT_TRUE(RemoveCorvdDenyEntries(dir.Path()));
    EXPECT_EQ(ReadText(dir.Path() + "/.claude/settings.json"), c.after);
  }
  struct stat st {};
  ASSERT_EQ(::stat((dir.Path() + "/.claude/settings.json").c_str(), &st), 0);
  // The real file has to go before the link is made, since create_symlink throws when the name is
  // taken.
  fs::remove(dir.Path() + "/.claude/settings.json");
  EXPECT_TRUE(RemoveCorvdDenyEntries(dir.Path()));  // missing file: nothing to do
  // A link planted as the settings file is not read through.
  WriteText(dir.Path() + "/secret", "{\"permissions\":{\"deny\":[\"Bash\"]}}");
  fs::create_symlink(dir.Path() + "/secret", dir.Path() + "/.claude/settings.json");
  auto st2 = RemoveCorvdDenyEntries(dir.Path());
  ASSERT_FALSE(st2);
  EXPECT_TRUE(st2.error().Message().starts_with("blessedstack: read settings.json: ")) << st2.error().Message();
  EXPECT_EQ(ReadText(dir.Path() + "/secret"), "{\"permissions\":{\"deny\":[\"Bash\"]}}");
}

TEST(LockFile, StaleUnlessItsProcessRuns) {
  testing::TempDir dir;
  const std::string lock = dir.Path() + "/.claude/settings.json.corvd.lock";
  EXPECT_FALSE(IsLockStale(dir.Path()));  // no file
  // The process id is read from the first line with the spaces around it ignored, and later lines
  // do not matter. The test's own id is sure to be running.
  WriteText(lock, " " + std::to_string(::getpid()) + " \nmore\n");
  EXPECT_FALSE(IsLockStale(dir.Path()));
  WriteText(lock, "not-a-pid\n");
  EXPECT_TRUE(IsLockStale(dir.Path()));
  // This number is above the highest process id Linux gives out, so no process can have it.
  WriteText(lock, "999999999\n");
  EXPECT_TRUE(IsLockStale(dir.Path()));
}

// Fake programs on the search path log their arguments, so the stack's starts can be seen.
class StackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bin_ = dir_.Path() + "/bin";
    for (const char* name : {"mcp-filesystem-server", "uvx"}) {
      // The script logs first and then uses exec, so sleep takes over the shell's process id.
      // Killing that id ends the sleep itself and leaves no child behind.
      WriteText(bin_ + "/" + name, "#!/bin/sh\necho \"$0 $*\" >> " + dir_.Path() + "/argv.log\nexec sleep 30\n");
      fs::permissions(bin_ + "/" + name, fs::perms::owner_all);
    }
    // A std::string must not be built from null, so an unset PATH is kept as an empty string.
    oldPath_ = ::getenv("PATH") ? ::getenv("PATH") : "";
    ::setenv("PATH", (bin_ + ":" + oldPath_).c_str(), 1);
  }
  void TearDown() override { ::setenv("PATH", oldPath_.c_str(), 1); }
  // Waits in steps of 20 ms, at most 50 of them or about one second, until the log has text, then
  // reads it again to pick up lines added since.
  std::string Log() {
    // The servers log as they start; give the last one a moment.
    for (int i = 0; i < 50; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      if (!ReadText(dir_.Path() + "/argv.log").empty()) break;
    }
    return ReadText(dir_.Path() + "/argv.log");
  }
  testing::TempDir dir_;
  std::string bin_, oldPath_;
};

TEST_F(StackTest, ThreeServersOfflineAndKilledAtTeardown) {
  auto s = SetupBlessedStack("/proj", "/repo", CorvdYAML{}, "id");
  ASSERT_EQ(s.Servers.size(), 3u);
  EXPECT_EQ(s.Servers[0].Name, "filesystem");
  EXPECT_EQ(s.Servers[0].Args, (std::vector<std::string>{"/proj"}));
  EXPECT_EQ(s.Servers[1].Args, (std::vector<std::string>{"--offline", "mcp-server-git", "--repository", "/repo"}));
  EXPECT_EQ(s.Servers[2].Args, (std::vector<std::string>{"--offline", "mcp-server-fetch"}));
  const std::string log = Log();
  EXPECT_NE(log.find(bin_ + "/mcp-filesystem-server /proj\n"), std::string::npos) << log;
  EXPECT_NE(log.find(bin_ + "/uvx --offline mcp-server-git --repository /repo\n"), std::string::npos) << log;
  EXPECT_NE(log.find(bin_ + "/uvx --offline mcp-server-fetch\n"), std::string::npos) << log;
  std::vector<base::Process*> procs;
  // These pointers are borrowed: the stack's Cmd members keep ownership.
  for (auto& srv : s.Servers) procs.push_back(srv.Cmd.get());
  for (auto* p : procs) EXPECT_FALSE(p->Exited());
  // The ids are copied before Teardown, so the check afterwards does not touch the Process
  // objects. Signal 0 sends nothing and only asks whether the id exists; a killed child not yet
  // waited for would still exist.
  std::vector<int> pids;
  for (auto* p : procs) pids.push_back(p->Pid());
  s.Teardown();
  for (int pid : pids) EXPECT_NE(::kill(pid, 0), 0) << pid;  // killed and reaped
}

TEST_F(StackTest, NoGitWithoutRootNoFetchForComplianceNothingWithoutUvx) {
  CorvdYAML cfg;
  cfg.profile = "enterprise-compliance";
  // A configured repo_path does not stand in for the missing git root, so no git server starts.
  // The profile rules out fetch, although uvx is still there to run it.
  cfg.blessed_stack.git.repo_path = "/somewhere";
  auto s = SetupBlessedStack("/proj", "", cfg, "id");
  ASSERT_EQ(s.Servers.size(), 1u);
  EXPECT_EQ(s.Servers[0].Name, "filesystem");
  s.Teardown();
  // PATH is then narrowed to the fake folder alone, so a uvx installed on the machine cannot be
  // found. The filesystem program is still present, so its absence from the result comes from the
  // disabled setting.
  fs::remove(bin_ + "/uvx");
  ::setenv("PATH", bin_.c_str(), 1);
  CorvdYAML off;
  off.blessed_stack.filesystem.disabled = true;
  auto none = SetupBlessedStack("/proj", "/repo", off, "id");
  EXPECT_TRUE(none.Servers.empty());
}

}  // namespace
}  // namespace corvd::blessedstack
