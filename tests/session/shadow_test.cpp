#include "session/shadow.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "base/timefmt.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace corvd::session {
namespace {

using corvd::testing::ReadText;
using corvd::testing::WriteText;

namespace fs = std::filesystem;

class ShadowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    proj_ = home_.Path() + "/proj";
    WriteText(proj_ + "/a.txt", "a0");
    WriteText(proj_ + "/b.txt", "b0");
    WriteText(proj_ + "/c.txt", "c0");
    WriteText(proj_ + "/sub/.git/HEAD", "ref");
    WriteText(proj_ + "/.git/config", "x");
    WriteText(home_.Path() + "/secret", "vault key");
    fs::create_symlink(home_.Path() + "/secret", proj_ + "/file-link");
    fs::create_symlink(home_.Path(), proj_ + "/dir-link");
    auto ws = NewShadowWorkspace("0123456789abcdef0123456789abcdef", proj_);
    ASSERT_TRUE(ws) << ws.error().Message();
    ws_ = ws->ShadowRoot;
  }
  testing::TempHome home_;
  testing::HomeOverride override_{home_.Path()};
  std::string proj_, ws_;
};

TEST_F(ShadowTest, SnapshotSkipsGitAndKeepsLinksAsLinks) {
  EXPECT_EQ(ws_, home_.Path() + "/.corvd/sessions/0123456789abcdef0123456789abcdef/workspace");
  EXPECT_EQ(ReadText(ws_ + "/a.txt"), "a0");
  EXPECT_FALSE(fs::exists(ws_ + "/.git"));
  EXPECT_FALSE(fs::exists(ws_ + "/sub/.git"));
  EXPECT_TRUE(fs::is_directory(ws_ + "/sub"));
  EXPECT_TRUE(fs::is_symlink(ws_ + "/file-link"));
  EXPECT_TRUE(fs::is_symlink(ws_ + "/dir-link"));
  EXPECT_EQ(fs::status(home_.Path() + "/.corvd/sessions").permissions() & fs::perms::all, fs::perms::owner_all);
  auto created = ReadText(home_.Path() + "/.corvd/sessions/0123456789abcdef0123456789abcdef/.created_at");
  EXPECT_TRUE(base::ParseRFC3339(created)) << created;
  auto cs = ListChanges(ws_, proj_);
  ASSERT_TRUE(cs);
  EXPECT_TRUE(cs->changed.empty());
}

TEST_F(ShadowTest, OnlyTheAgentsChangesAreOfferedAndConflictsListed) {
  WriteText(ws_ + "/a.txt", "a-agent");  // the agent's change
  WriteText(ws_ + "/new/n.txt", "new");  // a new file
  WriteText(ws_ + "/c.txt", "c-agent");  // changed by both
  WriteText(proj_ + "/c.txt", "c-user");
  WriteText(proj_ + "/b.txt", "b-user");  // the user's own edit, never offered back
  fs::remove(ws_ + "/file-link");
  fs::create_symlink(home_.Path() + "/.corvd", ws_ + "/planted");  // never read through
  WriteText(ws_ + "/.corvd-apply.bak/a.txt", "old");
  // What programs outside obey unreviewed is offered for review, never applied.
  const std::vector<std::string> leftOut = {".claude/settings.json", ".git/commondir",     ".mcp.json",
                                            ".vscode/mcp.json",      "pkg/.corvd/ruleset", "pkg/corvd.yaml",
                                            "sub/.git/config"};
  for (const auto& f : leftOut) WriteText(ws_ + "/" + f, "the agent's");
  auto cs = ListChanges(ws_, proj_);
  ASSERT_TRUE(cs);
  EXPECT_EQ(cs->changed, (std::vector<std::string>{"a.txt", "new/n.txt"}));
  EXPECT_EQ(cs->conflicts, (std::vector<std::string>{"c.txt"}));
  EXPECT_EQ(cs->leftOut, leftOut);

  ASSERT_TRUE(ApplySession(ws_, proj_));
  EXPECT_EQ(ReadText(proj_ + "/a.txt"), "a-agent");
  EXPECT_EQ(ReadText(proj_ + "/new/n.txt"), "new");
  EXPECT_EQ(ReadText(proj_ + "/b.txt"), "b-user");
  EXPECT_EQ(ReadText(proj_ + "/c.txt"), "c-user");
  for (const auto& f : leftOut) EXPECT_NE(ReadText(proj_ + "/" + f), "the agent's") << f;
  // The backups lie beside the workspace, out of the agent's reach; the agent's folder of the old
  // name is neither read nor offered.
  EXPECT_EQ(ApplyBackupDir(ws_), home_.Path() + "/.corvd/sessions/0123456789abcdef0123456789abcdef/apply-backup");
  EXPECT_EQ(ReadText(ApplyBackupDir(ws_) + "/a.txt"), "a0");
  EXPECT_EQ(ReadText(ws_ + "/.corvd-apply.bak/a.txt"), "old");
  EXPECT_FALSE(fs::exists(proj_ + "/planted"));
  // What the apply wrote is applied: a second listing offers nothing again.
  cs = ListChanges(ws_, proj_);
  ASSERT_TRUE(cs);
  EXPECT_TRUE(cs->changed.empty());
  EXPECT_EQ(cs->conflicts, (std::vector<std::string>{"c.txt"}));
}

TEST_F(ShadowTest, FailedCopyRollsBackFromThisApplysBackupsAlone) {
  // An earlier apply's backup of a file this apply adds is not what a rollback puts back.
  WriteText(ApplyBackupDir(ws_) + "/aa.txt", "stale");
  WriteText(ws_ + "/aa.txt", "agent");
  WriteText(ws_ + "/a.txt", "a-agent");
  fs::remove(ws_ + "/b.txt");
  WriteText(ws_ + "/b.txt/inner.txt", "x");  // the project's b.txt is a file: its folder cannot be made
  auto st = ApplySession(ws_, proj_);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("apply: mkdir for \"b.txt/inner.txt\": ")) << st.error().Message();
  EXPECT_EQ(ReadText(proj_ + "/a.txt"), "a0");
  EXPECT_FALSE(fs::exists(proj_ + "/aa.txt"));
}

TEST_F(ShadowTest, ApplyNeverWritesThroughALinkInTheProject) {
  const std::string target = home_.Path() + "/elsewhere";
  fs::create_directories(target);
  WriteText(ws_ + "/linked/x.txt", "agent");
  fs::create_symlink(target, proj_ + "/linked");  // planted after the snapshot
  auto st = ApplySession(ws_, proj_);
  EXPECT_FALSE(fs::exists(target + "/x.txt"));
  (void)st;
}

TEST_F(ShadowTest, DiscardAndGarbageCollection) {
  const std::string sessions = home_.Path() + "/.corvd/sessions";
  ASSERT_TRUE(DiscardSession(ws_));
  EXPECT_FALSE(fs::exists(sessions + "/0123456789abcdef0123456789abcdef"));

  auto at = [](int daysAgo) {
    return base::FormatRFC3339(std::chrono::system_clock::now() - std::chrono::hours(24 * daysAgo), false);
  };
  WriteText(sessions + "/old/.created_at", at(8));
  WriteText(sessions + "/recent/.created_at", at(6));
  WriteText(sessions + "/kept/.created_at", at(30));
  WriteText(sessions + "/garbled/.created_at", "yesterday");
  fs::create_directories(sessions + "/undated");
  WriteText(sessions + "/other/.created_at", at(1));
  WriteText(sessions + "/other/extra", "x");
  GCOrphanedSessions(std::chrono::hours(168), {"kept"});
  EXPECT_FALSE(fs::exists(sessions + "/old"));
  for (const char* stays : {"recent", "kept", "garbled", "undated", "other"})
    EXPECT_TRUE(fs::exists(sessions + "/" + stays)) << stays;
  // A session folder holding more than its time stamp stays after a discard.
  WriteText(sessions + "/other/workspace/f", "x");
  ASSERT_TRUE(DiscardSession(sessions + "/other/workspace"));
  EXPECT_TRUE(fs::exists(sessions + "/other/extra"));
}

TEST_F(ShadowTest, AFolderMadeAGitFolderIsNotAppliedUnderAnyName) {
  for (const char* f :
       {"docs/HEAD", "docs/config", "docs/commondir", "docs/gitdir", "docs/refs/heads/main", "other/config", "HEAD"})
    WriteText(ws_ + "/" + f, "x");
  auto cs = ListChanges(ws_, proj_);
  ASSERT_TRUE(cs);
  EXPECT_EQ(cs->leftOut, (std::vector<std::string>{"docs/HEAD", "docs/commondir", "docs/config", "docs/gitdir"}));
  EXPECT_EQ(cs->changed, (std::vector<std::string>{"HEAD", "docs/refs/heads/main", "other/config"}));
  // objects/ beside it in the project counts the same.
  fs::create_directories(proj_ + "/other/objects");
  cs = ListChanges(ws_, proj_);
  ASSERT_TRUE(cs);
  EXPECT_NE(std::find(cs->leftOut.begin(), cs->leftOut.end(), "other/config"), cs->leftOut.end());
}

// What the sandbox refuses is never applied either: a HEAD and a commondir that name a folder
// elsewhere (no objects or refs beside them), and the clients' and editors' command files at any
// depth.
TEST_F(ShadowTest, ACommondirElsewhereAndTheCommandFilesAtAnyDepthAreNotApplied) {
  const std::string elsewhere = home_.Path() + "/.claude/projects/x";
  fs::create_directories(elsewhere + "/objects");
  fs::create_directories(elsewhere + "/refs");
  WriteText(ws_ + "/docs/HEAD", "ref: refs/heads/main\n");
  WriteText(ws_ + "/docs/commondir", elsewhere + "\n");
  WriteText(ws_ + "/docs/guide.md", "text");
  const std::vector<std::string> commandFiles = {".amazonq/mcp.json",
                                                 ".clinerules/hooks/PreToolUse",
                                                 ".continue/mcpServers/x.yaml",
                                                 ".roo/mcp.json",
                                                 ".vscode/settings.json",
                                                 ".vscode/tasks.json",
                                                 ".windsurf/hooks.json",
                                                 ".zed/settings.json",
                                                 "packages/web/.codex/config.toml",
                                                 "packages/web/.cursor/hooks.json",
                                                 "packages/web/.gemini/settings.json",
                                                 "packages/web/.vscode/tasks.json"};
  for (const auto& f : commandFiles) WriteText(ws_ + "/" + f, "{\"the agent's\": 1}");
  auto cs = ListChanges(ws_, proj_);
  ASSERT_TRUE(cs);
  EXPECT_EQ(cs->changed, (std::vector<std::string>{"docs/guide.md"}));
  std::vector<std::string> leftOut = commandFiles;
  leftOut.insert(leftOut.end(), {"docs/HEAD", "docs/commondir"});
  std::sort(leftOut.begin(), leftOut.end());
  EXPECT_EQ(cs->leftOut, leftOut);
  // The HEAD already in the project makes the commondir alone a git folder's too.
  fs::remove(ws_ + "/docs/HEAD");
  WriteText(proj_ + "/docs/HEAD", "ref: refs/heads/main\n");
  ASSERT_TRUE(ApplySession(ws_, proj_));
  EXPECT_FALSE(fs::exists(proj_ + "/docs/commondir"));
  EXPECT_EQ(ReadText(proj_ + "/docs/guide.md"), "text");
  for (const auto& f : commandFiles) EXPECT_FALSE(fs::exists(proj_ + "/" + f)) << f;
}

TEST(ShownNames, ControlCharactersAreEscapedAndAskedApart) {
  struct Case {
    std::string name, shown;
    bool control;
  };
  for (const auto& c : std::vector<Case>{{"a.txt", "\"a.txt\"", false},
                                         {"say \"hi\".txt", "\"say \\\"hi\\\".txt\"", false},
                                         {"evil\r\x1b[2Kok.txt", "\"evil\\r\\x1b[2Kok.txt\"", true},
                                         {"tab\tname", "\"tab\\tname\"", true},
                                         {"caf\xc3\xa9", "\"caf\xc3\xa9\"", false}}) {
    EXPECT_EQ(ShownName(c.name), c.shown) << c.name;
    EXPECT_EQ(HasControlCharacters(c.name), c.control) << c.name;
  }
}

TEST(SessionIDs, PlainFolderNamesOnly) {
  for (const char* ok : {"0123456789abcdef0123456789abcdef", "x"}) EXPECT_TRUE(ValidSessionID(ok)) << ok;
  for (const char* bad : {"", ".", "..", "../x", "a/b"}) EXPECT_FALSE(ValidSessionID(bad)) << bad;
}

}  // namespace
}  // namespace corvd::session
