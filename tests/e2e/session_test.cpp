// `corvd session` and `corvd restore-tools` as a user runs them.
#include <gtest/gtest.h>
#include <unistd.h>

#include "e2e/exec_harness.hpp"
#include "session/shadow.hpp"
#include "support/temp_dir.hpp"

namespace corvd::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* kID = "0123456789abcdef0123456789abcdef";

class SessionCmdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    project_ = home_.Path() + "/proj";
    WriteText(project_ + "/a.txt", "a0\n");
    auto ws = session::NewShadowWorkspace(kID, project_);
    ASSERT_TRUE(ws);
    ws_ = ws->ShadowRoot;
    WriteText(ws_ + "/a.txt", "a-agent\n");
  }
  RunResult Session(std::vector<std::string> args, std::optional<std::string> terminal = std::nullopt) {
    args.insert(args.begin(), "session");
    return RunCorvd(home_.Path(), project_, args, {}, {}, terminal);
  }
  TempHome home_;
  HomeOverride override_{home_.Path()};
  std::string project_, ws_;
};

TEST_F(SessionCmdTest, StatusAndDiff) {
  auto r = Session({"status"});
  EXPECT_EQ(r.code, 0);
  const std::string created = ReadText(home_.Path() + "/.corvd/sessions/" + kID + "/.created_at");
  EXPECT_EQ(r.out, "[ended] session 01234567\n  shadow:  " + ws_ + "\n  changes: 0 file(s)\n  disk:    0.0 MB\n" +
                       "  created: " + created + "\n\n");
  r = Session({"diff", "--session-id", kID});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("-a0\n+a-agent\n"), std::string::npos) << r.out;
  r = Session({"frobnicate"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err,
            "corvd session: unknown subcommand \"frobnicate\"\nUsage: corvd session [status|diff|apply|discard] "
            "[--session-id ID]\n");
  r = Session({"discard", "--session-id", "../" + std::string(kID)});
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(fs::exists(ws_));
}

TEST_F(SessionCmdTest, ApplyAsksAtATerminal) {
  auto r = Session({"apply", "--session-id", kID});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "corvd session apply: requires an interactive terminal (TTY). Pipe detected — aborting.\n");
  struct Answer {
    std::string typed;
    bool applies;
  };
  for (const auto& a : std::vector<Answer>{{"yes\n", false}, {"\n", false}, {"Y\n", true}}) {
    SCOPED_TRACE(a.typed);
    r = Session({"apply", "--session-id", kID}, a.typed);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "Apply 1 staged change(s) to " + project_ + "?\n  \"a.txt\"\n[y/N] ");
    EXPECT_EQ(ReadText(project_ + "/a.txt"), a.applies ? "a-agent\n" : "a0\n");
    if (!a.applies) {
      EXPECT_EQ(r.err, "Aborted.\n");
    }
  }
  EXPECT_EQ(ReadText(home_.Path() + "/.corvd/sessions/" + kID + "/apply-backup/a.txt"), "a0\n");
  r = Session({"apply", "--session-id", kID}, "y\n");
  EXPECT_EQ(r.err, "corvd session apply: no staged changes to apply.\n");
  r = Session({"discard", "--session-id", kID});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.err, "Session workspace discarded.\n");
  EXPECT_FALSE(fs::exists(home_.Path() + "/.corvd/sessions/" + kID));
}

TEST(RestoreToolsCmd, LockPromptAndRepair) {
  TempHome home;
  const std::string dir = home.Path();
  auto r = RunCorvd(home.Path(), dir, {"restore-tools"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.err, "corvd: native tool access restored in " + dir + "/.claude/settings.json\n");

  const std::string settings = dir + "/.claude/settings.json";
  const std::string deny = R"({"permissions":{"deny":["Bash","Edit"]}})";
  WriteText(settings, deny);
  WriteText(dir + "/.claude/settings.json.corvd.lock", std::to_string(::getpid()) + "\n");
  const std::string warning =
      "corvd restore-tools: WARNING: corvd exec appears to be running (lock file active).\n"
      "Restoring now will interfere with the active session.\n";
  r = RunCorvd(home.Path(), dir, {"restore-tools"}, {}, {}, "n\n");
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, warning + "Proceed anyway? [y/N] corvd restore-tools: aborted.\n");
  EXPECT_EQ(ReadText(settings), deny);

  r = RunCorvd(home.Path(), dir, {"restore-tools"}, {}, {}, "YES\n");
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(ReadText(settings), "{\n  \"permissions\": {}\n}");

  WriteText(settings, deny);
  r = RunCorvd(home.Path(), dir, {"restore-tools"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.err, warning + "corvd restore-tools: non-interactive mode — proceeding anyway.\n" +
                       "corvd: native tool access restored in " + dir + "/.claude/settings.json\n");

  WriteText(dir + "/.claude/settings.json.corvd.lock", "garbage\n");
  r = RunCorvd(home.Path(), dir, {"restore-tools"});
  EXPECT_EQ(r.err, "corvd: native tool access restored in " + dir + "/.claude/settings.json\n");
}

}  // namespace
}  // namespace corvd::testing
