// A change of the store and of several client files together, cut short by a kill after the
// store committed: the next start completes the files, as the store says, and puts back the
// files of a batch whose change never committed.
#include <gtest/gtest.h>

#include <filesystem>

#include "configwriter/batch_journal.hpp"
#include "configwriter/place_edits.hpp"
#include "db/queries_file_batches.hpp"
#include "db/test_store.hpp"
#include "discovery/descriptor_registry.hpp"
#include "fixtures/clients/client_home.hpp"
#include "fixtures/clients/log_capture.hpp"

namespace fs = std::filesystem;
namespace db = corvd::db;
using namespace corvd::configwriter;
using corvd::testing::ClientHome;
using corvd::testing::Slurp;
using corvd::testing::WriteText;

namespace {

class CommitWithFilesTest : public corvd::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    corvd::discovery::ClearSharedRegistry();
    cursor_ = home_.Write(".cursor/mcp.json", cursorText_);
    windsurf_ = home_.Write(".codeium/windsurf/mcp_config.json", windsurfText_);
  }
  void TearDown() override {
    corvd::discovery::ClearSharedRegistry();
    StoreTest::TearDown();
  }
  std::string Journals() const { return home_.Path() + "/.corvd/batches"; }
  std::size_t JournalCount() const {
    std::error_code ec;
    std::size_t n = 0;
    for (auto it = fs::directory_iterator(Journals(), ec); !ec && it != fs::directory_iterator(); ++it) ++n;
    return n;
  }
  // The shim entry for "a" in both files, with a setting written in the same transaction.
  corvd::base::Status Protect(const std::string& value) {
    PlaceEdits edits;
    const boost::json::object shim{{"command", "/s/corvd-shim"}};
    edits.Set("cursor", cursor_, "a", shim);
    edits.Set("windsurf", windsurf_, "a", shim);
    return CommitWithFiles(ctx_, *db_, edits, [&](db::DBTX& tx) {
      return db::typed::Exec(tx, ctx_, "INSERT OR REPLACE INTO settings (key, value) VALUES ('protected', ?)", value);
    });
  }

  ClientHome home_;
  std::string cursor_, windsurf_;
  const std::string cursorText_ = "{\"mcpServers\": {\"a\": {\"command\": \"x\"}}}";
  const std::string windsurfText_ = "{\"mcpServers\": {\"a\": {\"command\": \"y\"}}}";
};

TEST_F(CommitWithFilesTest, TheStoreCommitDecidesWhereAKilledBatchSettles) {
  // A change that ends as it should leaves no record and no journal.
  ASSERT_TRUE(Protect("1"));
  EXPECT_NE(Slurp(cursor_), cursorText_);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM committed_file_batches"), 0);
  EXPECT_EQ(JournalCount(), 0u);
  WriteText(cursor_, cursorText_);
  WriteText(windsurf_, windsurfText_);

  // The record is written in the change's own transaction; here it cannot be forgotten after,
  // as with a kill right after the commit (the failure to forget is only logged).
  Exec(
      "CREATE TRIGGER keep_batches BEFORE DELETE ON committed_file_batches BEGIN SELECT RAISE(ABORT, 'kept'); "
      "END");
  {
    corvd::testing::LogCapture log;
    ASSERT_TRUE(Protect("2"));
    EXPECT_TRUE(log.Contains("configwriter: forget the file change ")) << log.Text();
  }
  EXPECT_EQ(Text("SELECT value FROM settings WHERE key = 'protected'"), "2");
  ASSERT_EQ(Int("SELECT COUNT(*) FROM committed_file_batches"), 1);
  const std::string committed = Text("SELECT journal FROM committed_file_batches");
  Exec("DROP TRIGGER keep_batches");
  const std::string cursorAfter = Slurp(cursor_), windsurfAfter = Slurp(windsurf_);

  // What the killed process left: its journal, under the recorded name; and that of another
  // batch, killed before its change committed.
  const std::string claude = home_.Write(".claude.json", "{\"mcpServers\": {}}");
  const std::string claudeBefore = "{\"mcpServers\": {\"b\": {}}}";
  fs::create_directories(Journals());
  WriteText(Journals() + "/" + committed + ".journal",
            EncodeJournal({{ConfigFile{cursor_, ""}, false, cursorText_, cursorAfter, 0644},
                           {ConfigFile{windsurf_, ""}, false, windsurfText_, windsurfAfter, 0644}},
                          false));
  WriteText(Journals() + "/999-x.journal",
            EncodeJournal({{ConfigFile{claude, ""}, false, claudeBefore, Slurp(claude), 0644}}, false));
  Exec("INSERT INTO committed_file_batches (journal) VALUES ('999-y')");

  SettleInterruptedBatches(ctx_, *db_, {});
  EXPECT_EQ(Slurp(cursor_), cursorAfter);
  EXPECT_EQ(Slurp(windsurf_), windsurfAfter);
  EXPECT_EQ(Slurp(claude), claudeBefore);
  EXPECT_EQ(JournalCount(), 0u);
  // The records of the settled batches go; one that names no journal is left to no harm.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM committed_file_batches WHERE journal = ?", committed), 0);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM committed_file_batches"), 1);
}

// A change of a single file is recorded too: a kill between its file and its commit is settled.
TEST_F(CommitWithFilesTest, ASingleFileChangeIsRecordedToo) {
  Exec(
      "CREATE TRIGGER keep_batches BEFORE DELETE ON committed_file_batches BEGIN SELECT RAISE(ABORT, 'kept'); "
      "END");
  PlaceEdits edits;
  edits.Set("cursor", cursor_, "a", boost::json::object{{"command", "/s/corvd-shim"}});
  ASSERT_TRUE(CommitWithFiles(ctx_, *db_, edits, [](db::DBTX&) { return corvd::base::Status{}; }));
  EXPECT_NE(Slurp(cursor_), cursorText_);
  // The record stays only because the trigger keeps it; the journal is gone once committed.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM committed_file_batches"), 1);
  EXPECT_EQ(JournalCount(), 0u);
}

}  // namespace
