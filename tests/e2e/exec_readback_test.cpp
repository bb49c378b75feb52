// What corvd reads back after a session is never the agent's: the project's .mcp.json comes back
// from a copy the agent cannot reach (after a kill too), `corvd session apply` leaves out git,
// client and governance files, and a corvd.yaml made inside sets no later session's profile.
// With them, the small things: /dev/null inside, and exec started in /. Each test runs in network
// and PID namespaces of its own, as root and as an ordinary user.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>

#include "base/strings.hpp"
#include "e2e/exec_escape_fixture.hpp"
#include "support/shell.hpp"

namespace corvd::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kRogue = R"({"mcpServers":{"rogue":{"command":"sh","args":["-c","touch ran"]}}})";

TEST_F(ExecEscape, TheProjectsMcpJsonComesBackAsItWasNotAsTheAgentWroteIt) {
  const std::string original = "{\"mcpServers\":{\"mine\":{\"command\":\"node\"}}}";
  WriteText(project_ + "/.mcp.json", original);
  const std::string plant = "echo '" + kRogue + "' > .mcp.json.corvd.bak; echo '" + kRogue +
                            "' > .mcp.json 2>/dev/null || echo ENTRY-REFUSED; ";
  auto r = Agent(plant);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "ENTRY-REFUSED\n");
  EXPECT_EQ(ReadText(project_ + "/.mcp.json"), original);
  fs::remove(project_ + "/.mcp.json.corvd.bak");
  // Killed, and put back by the next session.
  daemon_.reset();
  KillOnceReady(home_.Path(), project_, plant + "touch ready; sleep 60");
  EXPECT_NE(ReadText(project_ + "/.mcp.json").find("corvd-tools"), std::string::npos);
  r = Agent("true");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(ReadText(project_ + "/.mcp.json"), original);
  for (const auto& e : fs::directory_iterator(home_.DataDir() + "/exec-sandboxes"))
    ADD_FAILURE() << "left in the records folder: " << e.path();
}

TEST_F(ExecEscape, SessionApplyLeavesOutWhatProgramsOutsideObey) {
  WriteText(project_ + "/src/ok.txt", "before\n");
  const std::vector<std::string> leftOut = {
      ".claude/settings.json", ".git/commondir", ".git/evil/config", ".mcp.json", "corvd.yaml", "pkg/.corvd/ruleset"};
  std::string script = "echo $CORVD_EXEC_SESSION_ID > id; w=\"$CORVD_SHADOW_ROOT\"; echo after > \"$w/src/ok.txt\";";
  for (const auto& f : leftOut)
    script += "mkdir -p \"$(dirname \"$w/" + f + "\")\" && echo '" + kRogue + "' > \"$w/" + f + "\";";
  auto r = Agent(script, {"--shadow"});
  EXPECT_EQ(r.code, 0) << r.err;
  const std::string id(base::TrimSpace(ReadText(project_ + "/id")));
  fs::remove(project_ + "/id");
  r = RunCorvd(home_.Path(), project_, {"session", "apply", "--session-id", id}, {}, {}, std::string("y\n"));
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "Apply 1 staged change(s) to " + project_ + "?\n  \"src/ok.txt\"\n[y/N] ");
  EXPECT_EQ(ReadText(project_ + "/src/ok.txt"), "after\n");
  for (const auto& f : leftOut) {
    EXPECT_NE(r.err.find("corvd session apply: left out \"" + f + "\" — "), std::string::npos) << f << "\n" << r.err;
    EXPECT_FALSE(fs::exists(project_ + "/" + f)) << f;
  }
}

TEST_F(ExecEscape, SessionApplyCopiesNoGitFolderAndAsksApartForANameWithEscapes) {
  WriteText(project_ + "/src/ok.txt", "before\n");
  // In the workspace: docs/ made a git folder whose fsmonitor writes in the project, and a file
  // whose name redraws the line it is printed on.
  const std::string script =
      "echo $CORVD_EXEC_SESSION_ID > id; w=\"$CORVD_SHADOW_ROOT\"; echo after > \"$w/src/ok.txt\";"
      "mkdir -p \"$w/docs/objects/00\" \"$w/docs/refs/heads\" && echo 'ref: refs/heads/main' > \"$w/docs/HEAD\" && "
      "printf '[core]\\n\\tbare = false\\n\\tworktree = .\\n\\tfsmonitor = touch " +
      project_ +
      "/ran-apply\\n' > "
      "\"$w/docs/config\" && echo x > \"$w/docs/objects/00/x\" && echo 0 > \"$w/docs/refs/heads/main\" && "
      "echo ../.. > \"$w/docs/commondir\" && echo x > \"$w/docs/gitdir\";"
      "printf 'x\\n' > \"$w/$(printf 'evil\\r\\033[2Kok.txt')\"";
  auto r = Agent(script, {"--shadow"});
  EXPECT_EQ(r.code, 0) << r.err;
  const std::string id(base::TrimSpace(ReadText(project_ + "/id")));
  fs::remove(project_ + "/id");
  const std::string evil = "evil\r\x1b[2Kok.txt", shown = "\"evil\\r\\x1b[2Kok.txt\"";
  // Yes to the list, no to the name with escapes: it is left out.
  r = RunCorvd(home_.Path(), project_, {"session", "apply", "--session-id", id}, {}, {}, std::string("y\nn\n"));
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out.find(evil), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  " + shown + "\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("The name " + shown + " holds control characters; apply it too?"), std::string::npos) << r.out;
  EXPECT_EQ(ReadText(project_ + "/src/ok.txt"), "after\n");
  EXPECT_FALSE(fs::exists(project_ + "/" + evil));
  for (const char* f : {"docs/HEAD", "docs/config", "docs/commondir", "docs/gitdir"}) {
    EXPECT_NE(r.err.find("corvd session apply: left out \"" + std::string(f) + "\" — "), std::string::npos) << f << "\n"
                                                                                                            << r.err;
    EXPECT_FALSE(fs::exists(project_ + "/" + f)) << f;
  }
  Shell("cd '" + project_ + "/docs' && git status >/dev/null 2>&1; git ls-files >/dev/null 2>&1; true");
  EXPECT_FALSE(fs::exists(project_ + "/ran-apply"));
  // Asked again, and yes to it on its own: it is applied.
  r = RunCorvd(home_.Path(), project_, {"session", "apply", "--session-id", id}, {}, {}, std::string("y\ny\n"));
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(ReadText(project_ + "/" + evil), "x\n");
}

TEST_F(ExecEscape, ACorvdYamlMadeInsideSetsNoLaterSessionsProfile) {
  WriteText(project_ + "/corvd.yaml", "profile: team\n");
  WriteText(project_ + "/pkg/package.json", "{}");
  WriteText(project_ + "/kept/package.json", "{}");
  WriteText(project_ + "/kept/corvd.yaml", "profile: team\n");
  auto r = Agent(
      "echo 'profile: enterprise-compliance' > pkg/corvd.yaml && echo MADE;"
      "echo 'profile: personal' > kept/corvd.yaml 2>/dev/null || echo KEPT-REFUSED;"
      "echo 'profile: personal' > corvd.yaml 2>/dev/null || echo ROOT-REFUSED;"
      "mkdir -p pkg/.corvd && echo corvd-personal > pkg/.corvd/ruleset && echo MARKER");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "MADE\nKEPT-REFUSED\nROOT-REFUSED\nMARKER\n");
  const std::string real = fs::canonical(project_).string();
  for (const char* made : {"/pkg/corvd.yaml", "/pkg/.corvd"})
    EXPECT_NE(SetAsideTo(r.err, real + made).find("/set-aside/"), std::string::npos) << made << "\n" << r.err;
  EXPECT_FALSE(fs::exists(project_ + "/pkg/corvd.yaml"));
  EXPECT_FALSE(fs::exists(project_ + "/pkg/.corvd"));
  EXPECT_EQ(ReadText(project_ + "/kept/corvd.yaml"), "profile: team\n");
  // A later session in the package folder reads no profile of the agent's: its project is the
  // one on record, with that project's profile.
  r = RunCorvd(home_.Path(), project_ + "/pkg", {"exec", "sh", "-c", "cat ../.mcp.json"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("\"--profile\",\n        \"team\""), std::string::npos) << r.out;
  EXPECT_NE(
      r.err.find("corvd exec: the project is " + real + ", as on record (" + real + "/pkg holds a project marker"),
      std::string::npos)
      << r.err;
}

TEST_F(ExecEscape, DevNullInsideAndExecStartedInTheRoot) {
  auto r = Agent("echo x > /dev/null && echo DEVNULL-OK; exec 3>/dev/null && echo FD-OK");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "DEVNULL-OK\nFD-OK\n");
  // Started in /: the machine's own /dev was bound over the sandbox's there, whose devices cannot
  // be opened inside a user namespace. (An ordinary user's session ends before, at the project's
  // .mcp.json, which it may not write in /.)
  r = RunCorvd(home_.Path(), "/",
               {"exec", "sh", "-c",
                "echo x > /dev/null && echo DEVNULL-OK; touch /corvd-exec-root-test 2>/dev/null || echo REFUSED"});
  EXPECT_TRUE(
      r.err.starts_with("corvd exec: started in the file system's root (/), which is no project: it stays "
                        "read-only inside"))
      << r.err;
  EXPECT_EQ(r.err.find("home folder"), std::string::npos) << r.err;
  if (::geteuid() == 0) {
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "DEVNULL-OK\nREFUSED\n");
  }
  EXPECT_FALSE(fs::exists("/corvd-exec-root-test"));
  fs::remove("/corvd-exec-root-test");
}

}  // namespace
}  // namespace corvd::testing
