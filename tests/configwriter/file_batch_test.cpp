// Several client files written as one change: every file or none, undone on demand, and a
// batch cut short by a kill settled at the next start with no temporary file left.
#include "configwriter/file_batch.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/json.hpp"
#include "configwriter/batch_journal.hpp"
#include "discovery/descriptor_registry.hpp"
#include "fixtures/clients/client_home.hpp"

namespace fs = std::filesystem;
using namespace corvd::configwriter;
using corvd::testing::ClientHome;
using corvd::testing::Slurp;

namespace {

boost::json::object Entry(const std::string& command) {
  return boost::json::object{{"command", command}, {"args", boost::json::array{"--server", "id-1"}}};
}

// The throwing form of directory_iterator is used here, so the folder must exist when this is
// called. Every caller passes the folder of a file it has just written.
std::vector<std::string> Leftovers(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().starts_with(".corvd-rewrite-")) out.push_back(e.path().string());
  return out;
}

// The descriptor registry is shared state, so it is cleared on both sides of each test. home_ is a
// member and therefore already constructed when SetUp runs.
class FileBatchTest : public ::testing::Test {
 protected:
  void SetUp() override { corvd::discovery::ClearSharedRegistry(); }
  void TearDown() override { corvd::discovery::ClearSharedRegistry(); }
  std::string Journals() const { return home_.Path() + "/.corvd/batches"; }
  // Passing an error_code makes a missing batches folder count as 0 instead of throwing, which
  // matters for tests where no journal was ever made. Every entry counts, whatever its name, so 0
  // also rules out a leftover ".part" file.
  std::size_t JournalCount() const {
    std::error_code ec;
    std::size_t n = 0;
    for (auto it = fs::directory_iterator(Journals(), ec); !ec && it != fs::directory_iterator(); ++it) ++n;
    return n;
  }

  ClientHome home_;
  // Spread over several lines, while windsurfText_ is a single line: comparing the raw text after
  // an undo shows that the layout came back too, not just the same JSON values.
  const std::string cursorText_ =
      "{\n  \"mcpServers\": {\n    \"a\": {\"command\": \"x\", \"args\": [\"1\"]}\n  }\n}\n";
  const std::string windsurfText_ = "{\"mcpServers\": {\"a\": {\"command\": \"x\"}}}";
};

TEST_F(FileBatchTest, AnEditThatFailsChangesNoFile) {
  const std::string cursor = home_.Write(".cursor/mcp.json", cursorText_);
  // Not valid JSON, so the edit of this file must fail. It is queued last, behind two good edits,
  // so a batch that wrote files as it went would already have touched the cursor file and made the
  // .gemini folder.
  const std::string windsurf = home_.Write(".codeium/windsurf/mcp_config.json", "{broken");
  const std::string fresh = home_.Path() + "/.gemini/settings.json";
  FileBatch batch;
  batch.InjectServer(cursor, "a", "cursor", Entry("/s/corvd-shim"), "cursor");
  batch.InjectServer(fresh, "a", "gemini-cli", Entry("/s/corvd-shim"), "gemini-cli");
  batch.InjectServer(windsurf, "a", "windsurf", Entry("/s/corvd-shim"), "windsurf");
  auto st = batch.Commit();
  ASSERT_FALSE(st);
  // A failed edit is reported with its label in front. The same label and the path are also
  // available separately through Failures().
  EXPECT_TRUE(st.error().Message().starts_with("windsurf: configwriter: unmarshal config: json: "))
      << st.error().Message();
  ASSERT_EQ(batch.Failures().size(), 1u);
  EXPECT_EQ(batch.Failures()[0].path, windsurf);
  EXPECT_EQ(batch.Failures()[0].label, "windsurf");
  EXPECT_EQ(Slurp(cursor), cursorText_);
  EXPECT_EQ(Slurp(windsurf), "{broken");
  EXPECT_FALSE(fs::exists(cursor + ".bak"));
  EXPECT_FALSE(fs::exists(windsurf + ".bak"));
  // Nor is a folder made for a file that was not written.
  EXPECT_FALSE(fs::exists(home_.Path() + "/.gemini"));
  EXPECT_EQ(JournalCount(), 0u);
}

TEST_F(FileBatchTest, AWriteThatFailsPutsTheOthersBack) {
  const std::string cursor = home_.Write(".cursor/mcp.json", cursorText_);
  // A backup that was there before the batch must survive it: the batch replaces this text with
  // cursorText_, and putting back means restoring "older copy", not deleting the file.
  home_.Write(".cursor/mcp.json.bak", "older copy");
  // A file name of 252 bytes: the file can exist, its ".bak" name is too long to write.
  const std::string longName = home_.Write("long/" + std::string(250, 'c') + ".j", windsurfText_);
  FileBatch batch;
  batch.InjectServer(cursor, "a", "cursor", Entry("/s/corvd-shim"), "cursor");
  // With ".bak" added the name is 252 + 4 = 256 bytes, one over the usual limit of 255. The edit
  // itself is fine and only the write fails, after the cursor file's turn.
  batch.InjectServer(longName, "a", "cursor", Entry("/s/corvd-shim"), "long");
  auto st = batch.Commit();
  ASSERT_FALSE(st);
  // Unlike a failed edit, a failed write has no label at the front of its message; the label is
  // found in Failures().
  EXPECT_TRUE(st.error().Message().starts_with("configwriter: write backup: ")) << st.error().Message();
  ASSERT_EQ(batch.Failures().size(), 1u);
  EXPECT_EQ(batch.Failures()[0].label, "long");
  EXPECT_EQ(Slurp(cursor), cursorText_);
  EXPECT_EQ(Slurp(cursor + ".bak"), "older copy");
  EXPECT_EQ(Slurp(longName), windsurfText_);
  EXPECT_TRUE(Leftovers(home_.Path() + "/.cursor").empty());
  EXPECT_TRUE(Leftovers(home_.Path() + "/long").empty());
  EXPECT_EQ(JournalCount(), 0u);
}

TEST_F(FileBatchTest, CommitWritesEveryFileAndUndoPutsThemBack) {
  const std::string cursor = home_.Write(".cursor/mcp.json", cursorText_);
  const std::string windsurf = home_.Write(".codeium/windsurf/mcp_config.json", windsurfText_);
  const std::string fresh = home_.Path() + "/.gemini/settings.json";
  FileBatch batch;
  batch.InjectServer(cursor, "a", "cursor", Entry("/s/corvd-shim"));
  // A second edit of the same file builds on the first one's result, so the file ends up with both
  // entries but is backed up and listed once.
  batch.InjectServer(cursor, "b", "cursor", Entry("/s/corvd-shim"));
  batch.RemoveServer(windsurf, "a", "windsurf");
  batch.InjectServer(fresh, "a", "gemini-cli", Entry("/s/corvd-shim"));
  ASSERT_TRUE(batch.Commit());
  // Four edits give three paths, in the order in which each file was first named.
  EXPECT_EQ(batch.ChangedPaths(), (std::vector<std::string>{cursor, windsurf, fresh}));
  EXPECT_EQ(Slurp(cursor + ".bak"), cursorText_);  // the file before the batch, not between its edits
  EXPECT_NE(Slurp(cursor).find("\"b\""), std::string::npos);
  EXPECT_EQ(Slurp(windsurf), "{\"mcpServers\": {}}");
  EXPECT_TRUE(fs::exists(fresh));
  // Kept while the operation may still undo it.
  EXPECT_EQ(JournalCount(), 1u);
  ASSERT_TRUE(batch.Undo());
  EXPECT_EQ(Slurp(cursor), cursorText_);
  // No backup existed before this batch, so undoing it removes the one it made.
  EXPECT_FALSE(fs::exists(cursor + ".bak"));
  EXPECT_EQ(Slurp(windsurf), windsurfText_);
  EXPECT_FALSE(fs::exists(fresh));
  EXPECT_EQ(JournalCount(), 0u);

  // A file changed by someone else since is left as it is, and named.
  FileBatch again;
  again.InjectServer(cursor, "a", "cursor", Entry("/s/corvd-shim"));
  again.InjectServer(windsurf, "a", "windsurf", Entry("/s/corvd-shim"));
  ASSERT_TRUE(again.Commit());
  // The windsurf file now matches neither side of the batch, so Undo can't restore it without
  // losing this text. The cursor file still goes back, although Undo as a whole reports failure.
  home_.Write(".codeium/windsurf/mcp_config.json", "{\"mine\": 1}");
  auto st = again.Undo();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "configwriter: changed since, left as it is: " + windsurf);
  EXPECT_EQ(Slurp(cursor), cursorText_);
  EXPECT_EQ(Slurp(windsurf), "{\"mine\": 1}");

  // Finished: nothing is kept, and a start settles nothing.
  FileBatch done;
  done.InjectServer(cursor, "a", "cursor", Entry("/s/corvd-shim"));
  done.InjectServer(windsurf, "a", "windsurf", Entry("/s/corvd-shim"));
  ASSERT_TRUE(done.Commit());
  done.Finish();
  EXPECT_EQ(JournalCount(), 0u);
}

// What a kill leaves: a journal whose process is gone, files on either side of it, and the
// temporary file of a write in progress.
TEST_F(FileBatchTest, AKilledBatchIsSettledAtTheNextStart) {
  const std::string cursor = home_.Write(".cursor/mcp.json", cursorText_);
  const std::string windsurf = home_.Write(".codeium/windsurf/mcp_config.json", windsurfText_);
  const std::string claude = home_.Write(".claude.json", "{}");
  const std::string cursorAfter = "{\"mcpServers\": {}}";
  const std::string windsurfAfter = "{\"mcpServers\": {\"b\": {}}}";
  // Each change holds the file, whether it is a backup, the content before and after, and the
  // mode. An absent content means no file: the first change creates the ".bak", the last one
  // deletes .claude.json.
  std::vector<FileBatch::Change> changes = {
      {ConfigFile{cursor, ""}, true, std::nullopt, cursorText_, 0600},
      {ConfigFile{cursor, ""}, false, cursorText_, cursorAfter, 0644},
      {ConfigFile{windsurf, ""}, false, windsurfText_, windsurfAfter, 0644},
      {ConfigFile{claude, ""}, false, std::string("{}"), std::nullopt, 0640},
  };
  struct Case {
    const char* name;
    // Chooses the direction: false returns every file to its content before the batch, true
    // carries the batch through to the end.
    bool settleAfter;
    int written;  // how many of the three files the batch had replaced when it was killed
  };
  // In "completed" only the cursor file and its backup are in place, so settling must still write
  // the windsurf file and delete .claude.json. In "put back" all three are done and .claude.json
  // has to be made again from the journal.
  const Case cases[] = {{"put back", false, 3}, {"nothing written yet", false, 0}, {"completed", true, 1}};
  for (const auto& c : cases) {
    home_.Write(".cursor/mcp.json", c.written >= 1 ? cursorAfter : cursorText_);
    if (c.written >= 1) home_.Write(".cursor/mcp.json.bak", cursorText_);
    home_.Write(".codeium/windsurf/mcp_config.json", c.written >= 2 ? windsurfAfter : windsurfText_);
    home_.Write(".claude.json", "{}");
    ::chmod(claude.c_str(), 0640);
    if (c.written >= 3) fs::remove(claude);
    home_.Write(".codeium/windsurf/.corvd-rewrite-123", windsurfAfter);
    fs::create_directories(Journals());
    corvd::testing::WriteText(Journals() + "/999-x.journal", EncodeJournal(changes, c.settleAfter));
    // A journal that was still being written. It has to go as well, since JournalCount() below
    // counts it.
    corvd::testing::WriteText(Journals() + "/999-y.journal.part", "cut short");

    SettleInterruptedBatches();
    const bool after = c.settleAfter;
    EXPECT_EQ(Slurp(cursor), after ? cursorAfter : cursorText_) << c.name;
    EXPECT_EQ(fs::exists(cursor + ".bak"), after) << c.name;
    EXPECT_EQ(Slurp(windsurf), after ? windsurfAfter : windsurfText_) << c.name;
    EXPECT_EQ(fs::exists(claude), !after) << c.name;
    // In the first case the file was deleted, so its mode can only come from the 0640 kept in the
    // journal.
    if (!after) {
      struct stat st {};
      ::stat(claude.c_str(), &st);
      EXPECT_EQ(st.st_mode & 0777, 0640u) << c.name;
    }
    EXPECT_TRUE(Leftovers(home_.Path() + "/.codeium/windsurf").empty()) << c.name;
    EXPECT_EQ(JournalCount(), 0u) << c.name;
    // Removes what "completed" leaves behind; where the backup is already gone this does nothing.
    fs::remove(cursor + ".bak");
  }

  // A file changed since the kill is the user's now: left as it is.
  home_.Write(".cursor/mcp.json", "{\"edited\": true}");
  // The cursor file now matches neither cursorText_ nor cursorAfter, so it is not overwritten, yet
  // the journal is still used up.
  corvd::testing::WriteText(Journals() + "/999-z.journal", EncodeJournal(changes, false));
  SettleInterruptedBatches();
  EXPECT_EQ(Slurp(cursor), "{\"edited\": true}");
  EXPECT_EQ(JournalCount(), 0u);

  // A journal that is not whole is dropped; a living batch's journal is never touched.
  corvd::testing::WriteText(Journals() + "/999-w.journal", EncodeJournal(changes, false).substr(0, 40));
  FileBatch live;
  live.InjectServer(cursor, "n", "cursor", Entry("/s/corvd-shim"));
  live.InjectServer(windsurf, "n", "windsurf", Entry("/s/corvd-shim"));
  ASSERT_TRUE(live.Commit());
  const std::string written = Slurp(cursor);
  SettleInterruptedBatches();
  EXPECT_EQ(Slurp(cursor), written);
  // The one left is the live batch's: the truncated journal is gone, and the live one stays until
  // Finish().
  EXPECT_EQ(JournalCount(), 1u);
  live.Finish();
  EXPECT_EQ(JournalCount(), 0u);
}

// Contents and paths may hold NUL bytes, spaces and newlines, so the encoding can't rely on any of
// them as a bare separator.
TEST(BatchJournal, RoundTripsAnyBytes) {
  std::string binary;
  for (int i = 0; i < 256; ++i) binary += static_cast<char>(i);
  std::vector<FileBatch::Change> changes = {
      {ConfigFile{"/a b/\nc", "/a b"}, false, binary, std::nullopt, 0600},
      {ConfigFile{"/x", ""}, true, std::nullopt, std::string(), 0},
  };
  for (bool after : {false, true}) {
    auto back = DecodeJournal(EncodeJournal(changes, after));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->settleAfter, after);
    ASSERT_EQ(back->changes.size(), 2u);
    EXPECT_EQ(back->changes[0].file.path, "/a b/\nc");
    EXPECT_EQ(back->changes[0].file.projectRoot, "/a b");
    EXPECT_EQ(back->changes[0].before, binary);
    EXPECT_EQ(back->changes[0].after, std::nullopt);
    EXPECT_EQ(back->changes[0].mode, 0600u);
    EXPECT_TRUE(back->changes[1].backup);
    // An empty file and no file must stay distinct: settling writes the first and deletes the
    // second.
    EXPECT_EQ(back->changes[1].after, std::string());
  }
  const std::string whole = EncodeJournal(changes, false);
  // Every shorter prefix, the empty one included, must be refused, so a journal cut at any byte is
  // never acted on in part. One extra byte at the end is refused too.
  for (std::size_t cut = 0; cut < whole.size(); ++cut) EXPECT_FALSE(DecodeJournal(whole.substr(0, cut))) << cut;
  EXPECT_FALSE(DecodeJournal(whole + "x"));
}

}  // namespace
