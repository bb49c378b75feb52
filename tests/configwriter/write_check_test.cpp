// A file is replaced only while it still holds what was read: an editor's save that lands
// between the reading and the rename is kept, and the edit made again over it. And every batch,
// of one file too, keeps a journal until its operation decides, so a kill in between is settled.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>

#include "configwriter/batch_journal.hpp"
#include "configwriter/config_file.hpp"
#include "configwriter/file_batch.hpp"
#include "configwriter/place_edits.hpp"
#include "configwriter/write_pause.hpp"
#include "configwriter/writer.hpp"
#include "discovery/descriptor_registry.hpp"
#include "fixtures/clients/client_home.hpp"

namespace fs = std::filesystem;
using namespace corvd::configwriter;
using corvd::testing::ClientHome;
using corvd::testing::Slurp;
using corvd::testing::WriteText;

namespace {

boost::json::object Shim() {
  return boost::json::object{{"command", "/s/corvd-shim"}, {"args", boost::json::array{"--server", "id-1"}}};
}

class WriteCheck : public ::testing::Test {
 protected:
  void SetUp() override { corvd::discovery::ClearSharedRegistry(); }
  void TearDown() override {
    SetWritePauseHook({});
    corvd::discovery::ClearSharedRegistry();
  }
  std::size_t Journals() const {
    std::error_code ec;
    std::size_t n = 0;
    for (auto it = fs::directory_iterator(home_.Path() + "/.corvd/batches", ec); !ec && it != fs::directory_iterator();
         ++it)
      ++n;
    return n;
  }
  bool Temporaries(const std::string& dir) const {
    for (const auto& e : fs::directory_iterator(dir))
      if (e.path().filename().string().starts_with(".corvd-rewrite-")) return true;
    return false;
  }

  ClientHome home_;
  const std::string read_ = "{\n  \"mcpServers\": {\n    \"db\": {\"command\": \"pg-mcp\"}\n  },\n  \"theme\": 1\n}\n";
  // The editor's save: another member, and the theme changed.
  const std::string saved_ =
      "{\n  \"mcpServers\": {\n    \"db\": {\"command\": \"pg-mcp\"},\n    \"notes\": {\"command\": \"n\"}\n  },\n"
      "  \"theme\": 2\n}\n";
};

TEST_F(WriteCheck, ASaveBetweenReadAndRenameIsKeptAndTheEditMadeAgainOverIt) {
  const std::string file = home_.Write(".claude.json", read_);
  int stops = 0;
  SetWritePauseHook([&](WritePause at, const std::string& path) {
    if (at != WritePause::Replace || path != file) return;
    if (++stops == 1) WriteText(file, saved_);
  });
  ASSERT_TRUE(InjectServer(file, "db", "claude-code", Shim()));
  EXPECT_EQ(stops, 2);  // read again once
  const std::string now = Slurp(file);
  EXPECT_NE(now.find("\"notes\": {\"command\": \"n\"}"), std::string::npos) << now;
  EXPECT_NE(now.find("\"theme\": 2"), std::string::npos) << now;
  EXPECT_NE(now.find("/s/corvd-shim"), std::string::npos) << now;
  EXPECT_EQ(now.find("pg-mcp"), std::string::npos) << now;
  // The copy holds the save, which is what the file held before this change.
  EXPECT_EQ(Slurp(file + ".bak"), saved_);
  EXPECT_FALSE(Temporaries(home_.Path()));
}

TEST_F(WriteCheck, AFileThatKeepsChangingIsLeftAsItIsAndSaysSo) {
  const std::string file = home_.Write(".cursor/mcp.json", read_);
  int saves = 0;
  SetWritePauseHook([&](WritePause at, const std::string&) {
    if (at == WritePause::Replace) WriteText(file, saved_ + std::string(++saves, ' '));
  });
  for (bool remove : {false, true}) {
    FileBatch batch;
    if (remove) {
      batch.RemoveServer(file, "db", "cursor");
    } else {
      batch.InjectServer(file, "db", "cursor", Shim());
    }
    auto st = batch.Commit();
    ASSERT_FALSE(st) << remove;
    EXPECT_NE(st.error().Message().find("kept changing while it was being written; left as it is"), std::string::npos)
        << st.error().Message();
    EXPECT_NE(st.error().Message().find("changed since it was read"), std::string::npos) << st.error().Message();
    EXPECT_EQ(Slurp(file), saved_ + std::string(saves, ' '));
    EXPECT_TRUE(batch.ChangedPaths().empty());
  }
  EXPECT_FALSE(fs::exists(file + ".bak"));
  EXPECT_FALSE(Temporaries(home_.Path() + "/.cursor"));
  EXPECT_EQ(Journals(), 0u);
}

// The file is replaced, or taken away, only while it holds what was read (nothing: while it
// does not exist); the look and the change are one step, and what fails leaves no temporary file.
TEST_F(WriteCheck, AReplacementOrRemovalTakesOnlyTheBytesThatWereRead) {
  const std::string file = home_.Write(".cursor/mcp.json", saved_);
  const ConfigFile f = ClassifyConfigFile(file);
  const std::optional<std::string> read = read_, none;
  struct Case {
    const char* what;
    std::function<corvd::base::Status()> change;
  };
  const Case refused[] = {
      {"replace another save", [&] { return WriteConfigFile(f, "{}", 0, &read); }},
      {"remove another save", [&] { return RemoveConfigFile(f, &read); }},
      {"make a file that exists", [&] { return WriteConfigFile(f, "{}", 0, &none); }},
      {"remove a file that was not there", [&] { return RemoveConfigFile(f, &none); }},
  };
  for (const auto& c : refused) {
    auto st = c.change();
    ASSERT_FALSE(st) << c.what;
    EXPECT_TRUE(st.error().Is(corvd::base::ErrorKind::Busy)) << c.what << ": " << st.error().Message();
    EXPECT_EQ(Slurp(file), saved_) << c.what;
  }
  fs::remove(file);
  EXPECT_FALSE(WriteConfigFile(f, "{}", 0, &read)) << "a file deleted since is not made again";
  EXPECT_FALSE(fs::exists(file));
  EXPECT_FALSE(Temporaries(home_.Path() + "/.cursor"));

  ASSERT_TRUE(WriteConfigFile(f, read_, 0, &none));
  ASSERT_TRUE(WriteConfigFile(f, saved_, 0, &read));
  EXPECT_EQ(Slurp(file), saved_);
  const std::optional<std::string> now = saved_;
  ASSERT_TRUE(RemoveConfigFile(f, &now));
  EXPECT_FALSE(fs::exists(file));
  EXPECT_FALSE(Temporaries(home_.Path() + "/.cursor"));
}

// A save that changes the very entry being replaced: the write is not made again from the entry
// that was read; it stops, says so, and the save stays as it is.
TEST_F(WriteCheck, ASaveThatChangesTheEntryBeingReplacedStopsTheWrite) {
  const std::string file = home_.Write(".claude.json", read_);
  const std::string changed = "{\n  \"mcpServers\": {\n    \"db\": {\"command\": \"pg-mcp-2\"}\n  }\n}\n";
  int stops = 0;
  SetWritePauseHook([&](WritePause at, const std::string& path) {
    if (at == WritePause::Replace && path == file && ++stops == 1) WriteText(file, changed);
  });
  PlaceEdits edits;
  edits.SetOver("claude-code", file, "db", Shim(), boost::json::object{{"command", "pg-mcp"}});
  auto st = edits.Apply();
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("the entry \"db\" in " + file + " changed while it was being written"),
            std::string::npos)
      << st.error().Message();
  EXPECT_EQ(Slurp(file), changed);
  EXPECT_FALSE(fs::exists(file + ".bak"));
  EXPECT_FALSE(Temporaries(home_.Path()));
}

// Of two files, the second saved in between: the first goes back too, and both are written
// again over the save.
TEST_F(WriteCheck, ASaveInTheSecondFileOfTwoRedoesBoth) {
  const std::string cursor = home_.Write(".cursor/mcp.json", read_);
  const std::string claude = home_.Write(".claude.json", read_);
  bool once = false;
  std::vector<std::string> firstSeen;
  SetWritePauseHook([&](WritePause at, const std::string& path) {
    if (at != WritePause::Replace) return;
    if (path == claude && !once) {
      once = true;
      firstSeen.push_back(Slurp(cursor));
      WriteText(claude, saved_);
    }
  });
  FileBatch batch;
  batch.InjectServer(cursor, "db", "cursor", Shim());
  batch.InjectServer(claude, "db", "claude-code", Shim());
  ASSERT_TRUE(batch.Commit());
  ASSERT_EQ(firstSeen.size(), 1u);
  EXPECT_NE(firstSeen[0].find("corvd-shim"), std::string::npos);  // written, then put back and written again
  EXPECT_NE(Slurp(claude).find("\"theme\": 2"), std::string::npos);
  EXPECT_NE(Slurp(claude).find("corvd-shim"), std::string::npos);
  EXPECT_NE(Slurp(cursor).find("corvd-shim"), std::string::npos);
  EXPECT_EQ(Slurp(cursor + ".bak"), read_);
}

// A process that dies after writing its one file and before its operation commits leaves the
// journal: the next start puts the file back, or completes it when the operation committed.
TEST_F(WriteCheck, AOneFileBatchCutShortIsSettledEitherWay) {
  const std::string file = home_.Write(".cursor/mcp.json", read_);
  for (bool committed : {false, true}) {
    WriteText(file, read_);
    fs::remove(file + ".bak");
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      SetWritePauseHook([](WritePause at, const std::string&) {
        if (at == WritePause::Written) ::_exit(7);  // killed before its store commit
      });
      FileBatch batch;
      batch.InjectServer(file, "db", "cursor", Shim());
      (void)batch.Commit();
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_EQ(WEXITSTATUS(status), 7);
    ASSERT_NE(Slurp(file).find("corvd-shim"), std::string::npos);
    ASSERT_EQ(Journals(), 1u);
    auto settled = SettleInterruptedBatches({}, [&](std::string_view) { return committed; });
    EXPECT_EQ(settled.size(), 1u);
    if (committed) {
      EXPECT_NE(Slurp(file).find("corvd-shim"), std::string::npos);
      EXPECT_EQ(Slurp(file + ".bak"), read_);
    } else {
      EXPECT_EQ(Slurp(file), read_);
      EXPECT_FALSE(fs::exists(file + ".bak"));
    }
    EXPECT_EQ(Journals(), 0u);
  }
}

TEST_F(WriteCheck, AOneFileBatchKeepsItsJournalUntilFinish) {
  const std::string file = home_.Write(".cursor/mcp.json", read_);
  FileBatch batch;
  batch.InjectServer(file, "db", "cursor", Shim());
  ASSERT_TRUE(batch.Commit());
  EXPECT_FALSE(batch.JournalName().empty());
  EXPECT_EQ(Journals(), 1u);
  batch.Finish();
  EXPECT_EQ(Journals(), 0u);
}

}  // namespace
