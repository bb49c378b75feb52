// The log beside a store is judged from the bytes of both files: real logs SQLite wrote, some
// put beside a file they were not written over, and crafted ones.
#include "db/store_log.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "db/db.hpp"
#include "db/store_check.hpp"
#include "db/store_mark.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace corvd::db {
namespace {

namespace fs = std::filesystem;
using corvd::testing::MakeTempDir;

// Runs sql on its own connection; with keepLog its close leaves the log as it is (a writer that
// died), else the close folds the log into the file and deletes it.
void Exec(const std::string& path, const std::string& sql, bool keepLog) {
  sqlite3* conn = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &conn), SQLITE_OK);
  if (keepLog) sqlite3_db_config(conn, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  char* err = nullptr;
  ASSERT_EQ(sqlite3_exec(conn, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
  sqlite3_close(conn);
}

std::string Bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void Put(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

std::string Rows(int n) {
  std::string sql = "BEGIN;";
  for (int i = 0; i < n; ++i) sql += "INSERT INTO t VALUES (randomblob(300));";
  return sql + "COMMIT;";
}

std::string IntegrityOf(const std::string& path) {
  sqlite3* conn = nullptr;
  sqlite3_open_v2(path.c_str(), &conn, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* stmt = nullptr;
  std::string out;
  if (sqlite3_prepare_v2(conn, "PRAGMA integrity_check", -1, &stmt, nullptr) == SQLITE_OK)
    while (sqlite3_step(stmt) == SQLITE_ROW) out += reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
  else
    out = sqlite3_errmsg(conn);
  sqlite3_finalize(stmt);
  sqlite3_close(conn);
  return out;
}

class StoreLog : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = MakeTempDir();
    store_ = (dir_ / "corvd.db").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A store as openings leave it: made, stamped and folded, again and again.
  void MakeStore(const std::string& path) {
    Exec(path, "PRAGMA journal_mode=WAL; CREATE TABLE t(x);" + Rows(20), false);
    ASSERT_TRUE(StampStore(path));
    Exec(path, "SELECT COUNT(*) FROM t", false);  // a close that read the store folds its log
    ASSERT_FALSE(fs::exists(path + "-wal"));
  }
  // An opening that stamps, writes rows and dies with its log.
  void DieWithLog(const std::string& path, int rows) {
    ASSERT_TRUE(StampStore(path));
    Exec(path, Rows(rows), true);
    ASSERT_TRUE(fs::exists(path + "-wal"));
  }

  fs::path dir_;
  std::string store_;
};

TEST_F(StoreLog, TheStoresOwnLogBelongsAndALogOverAnotherFileDoesNot) {
  MakeStore(store_);
  const std::string backup = Bytes(store_);
  // Two more openings since the backup, the last one killed with its log.
  ASSERT_TRUE(StampStore(store_));
  Exec(store_, Rows(5), false);
  DieWithLog(store_, 40);
  LogVerdict own = JudgeStoreLog(store_, store_ + "-wal");
  EXPECT_TRUE(own.present);
  EXPECT_TRUE(own.belongs) << own.why;
  EXPECT_GT(own.frames, 0);

  // The backup restored over the file, the log left beside it.
  const std::string live = Bytes(store_);
  Put(store_, backup);
  LogVerdict restored = JudgeStoreLog(store_, store_ + "-wal");
  EXPECT_FALSE(restored.belongs);
  EXPECT_NE(restored.why.find("it was written over a store stamped "), std::string::npos) << restored.why;

  // Another store's log beside this one.
  Put(store_, live);
  const std::string other = (dir_ / "other.db").string();
  MakeStore(other);
  DieWithLog(other, 40);
  EXPECT_TRUE(JudgeStoreLog(other, other + "-wal").belongs);
  EXPECT_FALSE(JudgeStoreLog(store_, other + "-wal").belongs);
}

// Within one run the log is folded into the file and begun again without a stamp of its own: a
// file stamped before that run is still not the one that log was written over.
TEST_F(StoreLog, ALogBegunAgainWithinARunBelongsOnlyToTheFileItWasBegunOver) {
  MakeStore(store_);
  const std::string backup = Bytes(store_);
  ASSERT_TRUE(StampStore(store_));
  Exec(store_, Rows(10) + "PRAGMA wal_checkpoint(TRUNCATE);", true);
  Exec(store_, Rows(60), true);
  EXPECT_TRUE(JudgeStoreLog(store_, store_ + "-wal").belongs);
  Put(store_, backup);
  LogVerdict v = JudgeStoreLog(store_, store_ + "-wal");
  EXPECT_FALSE(v.belongs);
  EXPECT_NE(v.why.find("it was written over a store stamped "), std::string::npos) << v.why;
}

// A log that never wrote the first page is judged by the page count it committed against the file's.
TEST_F(StoreLog, ALogWithoutTheFirstPageIsJudgedByThePageCount) {
  MakeStore(store_);
  const std::string before = Bytes(store_);
  Exec(store_, "UPDATE t SET x = zeroblob(300) WHERE rowid = 1", true);
  EXPECT_TRUE(JudgeStoreLog(store_, store_ + "-wal").belongs);
  // The same file grown by other writes since (a later state restored): its page count differs.
  const std::string log = Bytes(store_ + "-wal");
  fs::remove(store_ + "-wal");
  Exec(store_, Rows(50), false);
  Put(store_ + "-wal", log);
  LogVerdict v = JudgeStoreLog(store_, store_ + "-wal");
  EXPECT_FALSE(v.belongs);
  EXPECT_NE(v.why.find("it was written over a store of "), std::string::npos) << v.why;

  // Such a log, kept by the next opening, which stamped after it and died too: still the store's.
  Put(store_, before);
  ASSERT_TRUE(StampStore(store_));
  Exec(store_, Rows(30), true);
  v = JudgeStoreLog(store_, store_ + "-wal");
  EXPECT_TRUE(v.belongs) << v.why;
}

// Crafted logs: each fault of the header or the frames as SQLite itself would read it.
TEST_F(StoreLog, CraftedLogs) {
  MakeStore(store_);
  DieWithLog(store_, 10);
  const std::string good = Bytes(store_ + "-wal");
  ASSERT_GT(good.size(), 32u + 24u + 4096u);
  auto with = [&](size_t at, char c) {
    std::string b = good;
    b[at] = c;
    return b;
  };
  const struct {
    const char* name;
    std::string log;
    bool present;
    bool belongs;
    std::string why;
  } cases[] = {
      {"empty", "", false, true, ""},
      {"header only", good.substr(0, 32), false, true, ""},
      {"short", good.substr(0, 20), true, false, "it is only 20 bytes long"},
      {"not a log", std::string(4096, 'x'), true, false, "its header is not a write-ahead log's"},
      {"another version", with(7, '\x01'), true, false, "its format version is"},
      {"header checksum", with(20, static_cast<char>(good[20] ^ 0x55)), true, false, "its header's checksum is wrong"},
      // A torn first frame: the chain ends before it, so nothing would be folded.
      {"torn first frame", with(32 + 24 + 100, static_cast<char>(good[32 + 24 + 100] ^ 1)), false, true, ""},
      // A torn last frame: what comes before still chains.
      {"cut in its last frame", good.substr(0, good.size() - 10), true, true, ""},
  };
  for (const auto& c : cases) {
    Put(store_ + "-wal", c.log);
    LogVerdict v = JudgeStoreLog(store_, store_ + "-wal");
    EXPECT_EQ(v.present, c.present) << c.name;
    EXPECT_EQ(v.belongs, c.belongs) << c.name << ": " << v.why;
    EXPECT_NE(v.why.find(c.why), std::string::npos) << c.name << ": " << v.why;
  }

  // A whole log with another page size than the file's.
  const std::string small = (dir_ / "small.db").string();
  Exec(small, "PRAGMA page_size=1024; PRAGMA journal_mode=WAL; CREATE TABLE t(x);", false);
  Exec(small, Rows(10), true);
  Put(store_ + "-wal", Bytes(small + "-wal"));
  LogVerdict v = JudgeStoreLog(store_, store_ + "-wal");
  EXPECT_FALSE(v.belongs);
  EXPECT_EQ(v.why, "its pages are 1024 bytes, the store's 4096");
}

// A log not the store's is kept apart byte for byte, and the store opens whole without it.
TEST_F(StoreLog, AForeignLogIsKeptApartAndTheStoreOpensWhole) {
  MakeStore(store_);
  const std::string other = (dir_ / "other.db").string();
  MakeStore(other);
  DieWithLog(other, 200);
  const std::string foreign = Bytes(other + "-wal");
  Put(store_ + "-wal", foreign);
  const std::string file = Bytes(store_);

  auto db = Open(base::Context::Background(), store_);
  ASSERT_TRUE(db) << db.error().Message();
  (void)(*db)->Close();
  EXPECT_FALSE(fs::exists(store_ + "-wal") && Bytes(store_ + "-wal") == foreign) << "the foreign log was left there";
  std::string kept;
  for (const auto& e : fs::directory_iterator(dir_))
    if (e.path().filename().string().starts_with("corvd.db-wal.foreign-")) kept = e.path().string();
  ASSERT_FALSE(kept.empty());
  EXPECT_EQ(Bytes(kept), foreign);
  struct stat st {};
  ASSERT_EQ(::stat(kept.c_str(), &st), 0);
  EXPECT_EQ(IntegrityOf(store_), "ok");
  EXPECT_FALSE(ReadRefusedMark(store_));
  (void)file;
}

// A store that records a newer schema is named with both versions and left byte for byte.
TEST_F(StoreLog, ANewerStoreIsRefusedUnwritten) {
  Exec(store_,
       "PRAGMA journal_mode=WAL; CREATE TABLE schema_migrations (version uint64, dirty bool);"
       "INSERT INTO schema_migrations VALUES (75, 0);",
       false);
  const std::string file = Bytes(store_);
  auto db = Open(base::Context::Background(), store_, {.newestSchema = 74});
  ASSERT_FALSE(db);
  EXPECT_NE(db.error().Message().find("the store " + store_ +
                                      " holds schema version 75, newer than this corvd (it knows versions up to 74)"),
            std::string::npos)
      << db.error().Message();
  EXPECT_NE(db.error().Message().find("mv " + store_ + " " + store_ + ".damaged"), std::string::npos);
  EXPECT_EQ(Bytes(store_), file);
  EXPECT_TRUE(!fs::exists(store_ + "-wal") || fs::file_size(store_ + "-wal") == 0);
  EXPECT_TRUE(Open(base::Context::Background(), store_, {.newestSchema = 75}));
}

// Damage found deep inside marks the store: the next opening refuses it without reading or
// writing the file, until the store is moved aside (the mark then no longer applies) or another
// file put in its place.
TEST_F(StoreLog, DamageFoundMarksTheStoreForEveryLaterOpening) {
  MakeStore(store_);
  // A page deep inside: the opening's own check does not read it, the check of every page does.
  Exec(store_, "CREATE INDEX deep ON t(x);", false);
  sqlite3* conn = nullptr;
  ASSERT_EQ(sqlite3_open(store_.c_str(), &conn), SQLITE_OK);
  sqlite3_stmt* stmt = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(conn, "SELECT rootpage FROM sqlite_master WHERE name = 'deep'", -1, &stmt, nullptr),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
  const int root = sqlite3_column_int(stmt, 0);
  sqlite3_finalize(stmt);
  sqlite3_close(conn);
  {
    std::fstream f(store_, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(root - 1) * 4096);
    const std::string garbage(4096, '\x5a');
    f.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
  }
  ASSERT_TRUE(Open(base::Context::Background(), store_)) << "the opening's own check reads that page";
  EXPECT_FALSE(ReadRefusedMark(store_));
  auto first = Open(base::Context::Background(), store_, {.checkEveryPage = true});
  ASSERT_FALSE(first);
  auto mark = ReadRefusedMark(store_);
  ASSERT_TRUE(mark);
  EXPECT_EQ(mark->reason, "database disk image is malformed");
  struct stat st {};
  ASSERT_EQ(::stat(RefusedMarkPath(store_).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const std::string file = Bytes(store_);
  auto next = Open(base::Context::Background(), store_);
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error().Message(), "db: the store " + store_ +
                                        " is damaged (database disk image is malformed), as a process that used it "
                                        "found; nothing more is written to it (its mark: " +
                                        store_ + ".refused)");
  EXPECT_EQ(Bytes(store_), file);

  // Moved aside with the command the way out gives: a fresh store opens, unmarked.
  const std::string move = MoveStoreAsideCommand(store_);
  EXPECT_NE(move.find("mv " + store_ + ".refused " + store_ + ".damaged.refused"), std::string::npos) << move;
  ASSERT_EQ(std::system(move.c_str()), 0);
  auto fresh = Open(base::Context::Background(), store_);
  ASSERT_TRUE(fresh) << fresh.error().Message();
  EXPECT_FALSE(fs::exists(RefusedMarkPath(store_)));
  (void)(*fresh)->Close();

  // A mark whose file was replaced since (a backup put in place) no longer applies and is taken away.
  ASSERT_TRUE(WriteRefusedMark(store_, {.reason = "database disk image is malformed"}));
  ASSERT_TRUE(ReadRefusedMark(store_));
  Put(store_ + ".copy", Bytes(store_));
  fs::rename(store_ + ".copy", store_);
  EXPECT_FALSE(ReadRefusedMark(store_));
  ASSERT_TRUE(Open(base::Context::Background(), store_));
  EXPECT_FALSE(fs::exists(RefusedMarkPath(store_)));
}

}  // namespace
}  // namespace corvd::db
