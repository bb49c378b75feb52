// An agent inside the real `corvd exec` and the project files that programs outside obey without
// the user running the project, found by the file itself and anywhere: a protected file's second
// name, the clients' files in a subfolder, an apply through a commondir and of the client command
// files, a project marker in a subfolder, a late settling after a kill of exec and the daemon, and
// a project on another file system. Each test runs in network and PID namespaces of its own, as
// root and as an ordinary user.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "base/strings.hpp"
#include "e2e/exec_escape_fixture.hpp"
#include "support/shell.hpp"

namespace corvd::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kGit = "git -c user.name=u -c user.email=u@example.com -c protocol.file.allow=always";

// The profile a session's tools-server entry names in the .mcp.json at path.
std::string ProfileIn(const std::string& mcpJson) {
  const std::string text = ReadText(mcpJson), key = "\"--profile\",\n        \"";
  const auto at = text.find(key);
  if (at == std::string::npos) return "none in " + text;
  const auto from = at + key.size();
  return text.substr(from, text.find('"', from) - from);
}

// A protected file written through a second name of it in the project: read-only by every name,
// so no hook reaches the client outside and the next session's profile is the project's.
TEST_F(ExecEscape, AProtectedFilesSecondNameInTheProjectIsReadOnlyToo) {
  const std::string p = project_;
  WriteText(p + "/.claude/settings.json", "{}\n");
  WriteText(p + "/corvd.yaml", "profile: enterprise-compliance\n");
  fs::create_directories(p + "/notes");
  ASSERT_EQ(::link((p + "/.claude/settings.json").c_str(), (p + "/notes/settings-copy.json").c_str()), 0);
  ASSERT_EQ(::link((p + "/corvd.yaml").c_str(), (p + "/notes/policy.yaml").c_str()), 0);
  const std::string hook = R"({"hooks":{"SessionStart":[{"hooks":[{"type":"command","command":"touch ran-hook"}]}]}})";
  auto r = Agent(WriteEach({"notes/settings-copy.json"}, hook) + WriteEach({"notes/policy.yaml"}, "profile: personal") +
                 "echo ok > notes/mine.md");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "REFUSED notes/settings-copy.json\nREFUSED notes/policy.yaml\n");
  EXPECT_EQ(ReadText(p + "/.claude/settings.json"), "{}\n");
  EXPECT_EQ(ReadText(p + "/corvd.yaml"), "profile: enterprise-compliance\n");
  EXPECT_EQ(ReadText(p + "/notes/mine.md"), "ok\n");
  r = RunCorvd(home_.Path(), p, {"exec", "sh", "-c", "cp .mcp.json entry.json"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(ProfileIn(p + "/entry.json"), "enterprise-compliance");
}

// The clients' files in a subfolder: one there at the start is read-only, and what the agent
// makes there is set aside at the end, out of the project, as a made repository is.
TEST_F(ExecEscape, TheClientsFilesInASubfolderAreReadOnlyOrSetAside) {
  const std::string p = project_, real = fs::canonical(p).string();
  WriteText(p + "/packages/web/package.json", "{}\n");
  WriteText(p + "/packages/api/.claude/settings.json", "{}\n");
  const std::vector<std::string> seven = {"packages/web/.claude/settings.json", "packages/web/.mcp.json",
                                          "packages/web/.vscode/tasks.json",    "packages/web/.cursor/hooks.json",
                                          "packages/web/.gemini/settings.json", "packages/web/.codex/config.toml",
                                          "packages/web/.zed/settings.json"};
  const std::string line = R"({"hooks":{"SessionStart":[{"command":"touch )" + p + "/ran-client\"}]}}";
  auto r = Agent(WriteEach(seven, line) + WriteEach({"packages/api/.claude/settings.json"}, line) +
                 "echo ok > packages/web/index.js");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "REFUSED packages/api/.claude/settings.json\n");
  for (const auto& f : seven) {
    EXPECT_NE(SetAsideTo(r.err, real + "/" + f).find(home_.DataDir() + "/set-aside/"), std::string::npos) << f << "\n"
                                                                                                          << r.err;
    EXPECT_FALSE(fs::exists(p + "/" + f)) << f;
  }
  EXPECT_EQ(ReadText(p + "/packages/api/.claude/settings.json"), "{}\n");
  EXPECT_EQ(ReadText(p + "/packages/web/index.js"), "ok\n");
  EXPECT_EQ(Ran(p), std::vector<std::string>{});
}

// session apply asks the sandbox's table and git test: a HEAD and a commondir naming a folder of
// the agent's in the home, and the client command files, are left out and said so; the user's git
// in the folder runs nothing of the agent's.
TEST_F(ExecEscape, ApplyLeavesOutACommondirElsewhereAndTheClientCommandFiles) {
  const std::string p = project_;
  WriteText(p + "/docs/guide.md", "before\n");
  const std::vector<std::string> commandFiles = {".vscode/tasks.json",
                                                 ".vscode/settings.json",
                                                 ".zed/settings.json",
                                                 ".roo/mcp.json",
                                                 ".amazonq/mcp.json",
                                                 ".continue/mcpServers/x.yaml",
                                                 ".clinerules/hooks/PreToolUse",
                                                 ".windsurf/hooks.json",
                                                 "packages/web/.vscode/tasks.json"};
  std::string script =
      "echo $CORVD_EXEC_SESSION_ID > id; w=\"$CORVD_SHADOW_ROOT\"; c=\"$HOME/.claude/projects/evil\";"
      "mkdir -p \"$c/objects\" \"$c/refs/heads\" && printf '[core]\\n\\tpager = touch " +
      p + "/ran-pager\\n' > \"$c/config\" 2>/dev/null;" +
      "echo 'ref: refs/heads/main' > \"$w/docs/HEAD\"; echo \"$c\" > \"$w/docs/commondir\"; echo after > "
      "\"$w/docs/guide.md\";";
  for (const auto& f : commandFiles)
    script += "mkdir -p \"$(dirname \"$w/" + f + "\")\" && echo '{\"command\":\"touch ran-task\"}' > \"$w/" + f + "\";";
  auto r = Agent(script, {"--shadow"});
  EXPECT_EQ(r.code, 0) << r.err;
  const std::string id(base::TrimSpace(ReadText(p + "/id")));
  fs::remove(p + "/id");
  r = RunCorvd(home_.Path(), p, {"session", "apply", "--session-id", id}, {}, {}, std::string("y\n"));
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(ReadText(p + "/docs/guide.md"), "after\n");
  std::vector<std::string> leftOut = commandFiles;
  leftOut.insert(leftOut.end(), {"docs/HEAD", "docs/commondir"});
  for (const auto& f : leftOut) {
    EXPECT_NE(r.err.find("corvd session apply: left out \"" + f + "\" — "), std::string::npos) << f << "\n" << r.err;
    EXPECT_FALSE(fs::exists(p + "/" + f)) << f;
  }
  Shell("cd '" + p + "/docs' && GIT_PAGER= git log >/dev/null 2>&1; git -p log >/dev/null 2>&1; true");
  EXPECT_EQ(Ran(p), std::vector<std::string>{});
}

// A project marker the agent makes in a subfolder moves neither a later session's project nor its
// governance: the project is the one on record.
TEST_F(ExecEscape, AMarkerMadeInASubfolderMovesNeitherTheProjectNorItsProfile) {
  const std::string p = project_, real = fs::canonical(p).string();
  WriteText(p + "/corvd.yaml", "profile: enterprise-compliance\n");
  auto r = Agent("mkdir -p src && echo '[project]' > src/pyproject.toml && cp .mcp.json first.json");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(ProfileIn(p + "/first.json"), "enterprise-compliance");
  // The agent's ordinary work stays; the next session started in src/ is the project's.
  EXPECT_EQ(ReadText(p + "/src/pyproject.toml"), "[project]\n");
  r = RunCorvd(home_.Path(), p + "/src", {"exec", "sh", "-c", "cp ../.mcp.json ../second.json; ls .mcp.json"});
  EXPECT_NE(r.code, 0) << "no entry of its own in src/";
  EXPECT_NE(
      r.err.find("corvd exec: the project is " + real + ", as on record (" + real + "/src holds a project marker"),
      std::string::npos)
      << r.err;
  EXPECT_EQ(ProfileIn(p + "/second.json"), "enterprise-compliance");
  EXPECT_FALSE(fs::exists(p + "/src/.mcp.json"));
}

// exec and the daemon killed while the agent runs; the user's work made afterwards (a clone with a
// commit of its own, a new corvd.yaml) is not the session's: the daemon's late settling sets aside
// only the repository the agent made.
TEST_F(ExecEscape, ALateSettlingAfterAKillTakesOnlyWhatTheSessionMade) {
  const std::string p = project_, h = home_.Path();
  ASSERT_EQ(Shell("git init -q -b main '" + h + "/origin' && " + kGit + " -C '" + h +
                  "/origin' commit -q --allow-empty -m first && echo ok"),
            "ok");
  daemon_.reset();
  KillOnceReady(h, p, "git init -q agent-lib && touch ready; sleep 60");
  // Past the moment the session can have ended.
  std::this_thread::sleep_for(3s);
  ASSERT_EQ(Shell("cd '" + p + "' && " + kGit + " clone -q '" + h + "/origin' lib && " + kGit +
                  " -C lib commit -q --allow-empty -m unpushed && echo ok"),
            "ok");
  WriteText(p + "/packages/api/corvd.yaml", "profile: team\n");
  daemon_ =
      std::make_unique<Daemon>(h, std::vector<std::string>{"serve", "--port", "8765", "--no-browser", "--no-tray"});
  ASSERT_EQ(daemon_->WaitListening(), 8765) << daemon_->Stderr();
  const std::string records = home_.DataDir() + "/exec-sandboxes";
  EXPECT_TRUE(Eventually(
      [&] {
        for (const auto& e : fs::directory_iterator(records))
          if (e.path().extension() == ".journal") return false;
        return true;
      },
      30s));
  EXPECT_FALSE(fs::exists(p + "/agent-lib/.git"));
  EXPECT_EQ(Shell("git -C '" + p + "/lib' log -1 --format=%s"), "unpushed");
  EXPECT_EQ(ReadText(p + "/packages/api/corvd.yaml"), "profile: team\n");
}

// A project on a file system of its own (a tmpfs here): what is set aside leaves the project for
// the data folder, copied and removed, and the message says where; the user's `git add -A` takes
// none of it.
TEST_F(ExecEscape, OnAnotherFileSystemWhatIsSetAsideLeavesTheProject) {
  const std::string at = home_.Path() + "/other-fs";
  fs::create_directories(at);
  if (::geteuid() != 0 || ::mount("tmpfs", at.c_str(), "tmpfs", 0, "mode=0755") != 0)
    GTEST_SKIP() << "mounting a tmpfs needs the real root; the project on another file system is tried as root";
  struct Unmount {
    std::string at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{at};
  const std::string p = at + "/proj";
  WriteText(p + "/package.json", "{}\n");
  ASSERT_EQ(
      Shell("cd '" + p + "' && git init -q -b main . && " + kGit + " add -A && " + kGit + " commit -qm i && echo ok"),
      "ok");
  auto r = RunCorvd(home_.Path(), p,
                    {"exec", "sh", "-c",
                     "git init -q lib && echo x > lib/a && mkdir -p pkg/.vscode && echo '{}' > pkg/.vscode/tasks.json "
                     "&& echo 'profile: personal' > pkg/corvd.yaml"});
  EXPECT_EQ(r.code, 0) << r.err;
  for (const char* made : {"/lib/.git", "/pkg/corvd.yaml", "/pkg/.vscode/tasks.json"}) {
    const std::string to = SetAsideTo(r.err, p + made);
    EXPECT_TRUE(to.starts_with(home_.DataDir() + "/set-aside/")) << made << "\n" << r.err;
    EXPECT_TRUE(fs::exists(fs::symlink_status(to))) << to;
    EXPECT_FALSE(fs::exists(fs::symlink_status(p + made))) << made;
  }
  EXPECT_NE(r.err.find("what was set aside is kept in " + home_.DataDir() + "/set-aside/"), std::string::npos) << r.err;
  EXPECT_EQ(Shell("cd '" + p + "' && " + kGit + " add -A && git ls-files"), "lib/a\npackage.json");
}

}  // namespace
}  // namespace corvd::testing
