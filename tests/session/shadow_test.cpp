#include "session/shadow.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/timefmt.hpp"
#include "support/temp_dir.hpp"

namespace corvd::session {
namespace {

namespace fs = std::filesystem;

void Write(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}
std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class ShadowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    proj_ = home_.Path() + "/proj";
    Write(proj_ + "/a.txt", "a0");
    Write(proj_ + "/b.txt", "b0");
    Write(proj_ + "/c.txt", "c0");
    Write(proj_ + "/sub/.git/HEAD", "ref");
    Write(proj_ + "/.git/config", "x");
    Write(home_.Path() + "/secret", "vault key");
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
  EXPECT_EQ(Read(ws_ + "/a.txt"), "a0");
  EXPECT_FALSE(fs::exists(ws_ + "/.git"));
  EXPECT_FALSE(fs::exists(ws_ + "/sub/.git"));
  EXPECT_TRUE(fs::is_directory(ws_ + "/sub"));
  EXPECT_TRUE(fs::is_symlink(ws_ + "/file-link"));
  EXPECT_TRUE(fs::is_symlink(ws_ + "/dir-link"));
  EXPECT_EQ(fs::status(home_.Path() + "/.corvd/sessions").permissions() & fs::perms::all, fs::perms::owner_all);
  auto created = Read(home_.Path() + "/.corvd/sessions/0123456789abcdef0123456789abcdef/.created_at");
  EXPECT_TRUE(base::ParseRFC3339(created)) << created;
  auto cs = ListChanges(ws_, proj_);
  ASSERT_TRUE(cs);
  EXPECT_TRUE(cs->changed.empty());
}

TEST_F(ShadowTest, OnlyTheAgentsChangesAreOfferedAndConflictsListed) {
  Write(ws_ + "/a.txt", "a-agent");  // the agent's change
  Write(ws_ + "/new/n.txt", "new");  // a new file
  Write(ws_ + "/c.txt", "c-agent");  // changed by both
  Write(proj_ + "/c.txt", "c-user");
  Write(proj_ + "/b.txt", "b-user");  // the user's own edit, never offered back
  fs::remove(ws_ + "/file-link");
  fs::create_symlink(home_.Path() + "/.corvd", ws_ + "/planted");  // never read through
  Write(ws_ + "/.corvd-apply.bak/a.txt", "old");
  auto cs = ListChanges(ws_, proj_);
  ASSERT_TRUE(cs);
  EXPECT_EQ(cs->changed, (std::vector<std::string>{"a.txt", "new/n.txt"}));
  EXPECT_EQ(cs->conflicts, (std::vector<std::string>{"c.txt"}));

  ASSERT_TRUE(ApplySession(ws_, proj_));
  EXPECT_EQ(Read(proj_ + "/a.txt"), "a-agent");
  EXPECT_EQ(Read(proj_ + "/new/n.txt"), "new");
  EXPECT_EQ(Read(proj_ + "/b.txt"), "b-user");
  EXPECT_EQ(Read(proj_ + "/c.txt"), "c-user");
  EXPECT_EQ(Read(ws_ + "/.corvd-apply.bak/a.txt"), "a0");
  EXPECT_FALSE(fs::exists(proj_ + "/planted"));
  // What the apply wrote is applied: a second listing offers nothing again.
  cs = ListChanges(ws_, proj_);
  ASSERT_TRUE(cs);
  EXPECT_TRUE(cs->changed.empty());
  EXPECT_EQ(cs->conflicts, (std::vector<std::string>{"c.txt"}));
}

TEST_F(ShadowTest, FailedCopyRollsBack) {
  Write(ws_ + "/a.txt", "a-agent");
  fs::remove(ws_ + "/b.txt");
  Write(ws_ + "/b.txt/inner.txt", "x");  // the project's b.txt is a file: its folder cannot be made
  auto st = ApplySession(ws_, proj_);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("apply: mkdir for b.txt/inner.txt: ")) << st.error().Message();
  EXPECT_EQ(Read(proj_ + "/a.txt"), "a0");
}

TEST_F(ShadowTest, ApplyNeverWritesThroughALinkInTheProject) {
  const std::string target = home_.Path() + "/elsewhere";
  fs::create_directories(target);
  Write(ws_ + "/linked/x.txt", "agent");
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
  Write(sessions + "/old/.created_at", at(8));
  Write(sessions + "/recent/.created_at", at(6));
  Write(sessions + "/kept/.created_at", at(30));
  Write(sessions + "/garbled/.created_at", "yesterday");
  fs::create_directories(sessions + "/undated");
  Write(sessions + "/other/.created_at", at(1));
  Write(sessions + "/other/extra", "x");
  GCOrphanedSessions(std::chrono::hours(168), {"kept"});
  EXPECT_FALSE(fs::exists(sessions + "/old"));
  for (const char* stays : {"recent", "kept", "garbled", "undated", "other"})
    EXPECT_TRUE(fs::exists(sessions + "/" + stays)) << stays;
  // A session folder holding more than its time stamp stays after a discard.
  Write(sessions + "/other/workspace/f", "x");
  ASSERT_TRUE(DiscardSession(sessions + "/other/workspace"));
  EXPECT_TRUE(fs::exists(sessions + "/other/extra"));
}

TEST(SessionIDs, PlainFolderNamesOnly) {
  for (const char* ok : {"0123456789abcdef0123456789abcdef", "x"}) EXPECT_TRUE(ValidSessionID(ok)) << ok;
  for (const char* bad : {"", ".", "..", "../x", "a/b"}) EXPECT_FALSE(ValidSessionID(bad)) << bad;
}

}  // namespace
}  // namespace corvd::session
