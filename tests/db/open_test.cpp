#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "db/db.hpp"
#include "db/store_check.hpp"
#include "db/store_mark.hpp"
#include "db/test_store.hpp"
#include "support/files.hpp"

namespace corvd::db {
namespace {

using corvd::testing::MakeTempDir;
using namespace std::chrono_literals;

class OpenTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = MakeTempDir(); }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  base::Context ctx_ = base::Context::Background();
  std::filesystem::path dir_;
};

TEST_F(OpenTest, CreatesMissingFoldersPrivateAndTheFileWithWal) {
  auto path = dir_ / "a" / "b" / "corvd.db";
  auto db = Open(ctx_, path.string());
  ASSERT_TRUE(db) << db.error().Message();
  for (auto folder : {dir_ / "a", dir_ / "a" / "b"}) {
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << folder;
  }
  EXPECT_TRUE(std::filesystem::exists(path));
  struct stat fileStat {};
  ASSERT_EQ(::stat(path.c_str(), &fileStat), 0);
  EXPECT_EQ(fileStat.st_mode & 0777, 0600u);  // the user's state is owner-only
  auto mode = typed::One<std::string>((*db)->Read(), ctx_, "PRAGMA journal_mode");
  ASSERT_TRUE(mode);
  EXPECT_EQ(*mode, "wal");
}

TEST_F(OpenTest, UncreatableFolderFails) {
  std::ofstream(dir_ / "file") << "not a folder";
  auto db = Open(ctx_, (dir_ / "file" / "sub" / "corvd.db").string());
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().Message(), "db: create data directory: mkdir " + (dir_ / "file").string() + ": not a directory");
}

// Each form of damage found without reading the pages is refused before anything opens the file
// for writing, named as StoreDamage names it, and the files are left byte for byte.
TEST_F(OpenTest, DamagedFormsAreRefusedAndLeftAsTheyAre) {
  const std::string path = (dir_ / "corvd.db").string();
  const std::string magic("SQLite format 3\0", 16);
  {
    auto db = Open(ctx_, path);
    ASSERT_TRUE(db);
    ASSERT_TRUE((*db)->Write().ExecContext(ctx_, "CREATE TABLE t (x)"));
  }
  const std::string good = corvd::testing::ReadText(path);
  ASSERT_GE(good.size(), 4096u);
  auto patched = [&](size_t at, std::string bytes) {
    return good.substr(0, at) + bytes + good.substr(at + bytes.size());
  };
  const struct {
    std::string name;
    std::optional<std::string> store;  // nullopt: a folder in the store's place
    std::string log;                   // "" for none
    std::string reason;
  } cases[] = {
      {"folder", std::nullopt, "", "it is not a database file but a folder"},
      {"empty beside a log", "", std::string(4096 + 56, 'w'),
       "the file is empty but its write-ahead log holds 4152 bytes of its pages, their only copy"},
      {"first bytes", patched(0, std::string(16, 'x')), "", "file is not a database"},
      {"page size", patched(16, std::string("\x03\x00", 2)), "",
       "file is not a database: its header is damaged (page size 768)"},
      {"file format", patched(18, std::string("\x07\x07", 2)), "",
       "file is not a database: its header is damaged (file format 7/7)"},
      {"payload fractions", patched(21, std::string("\x00\x00\x00", 3)), "",
       "file is not a database: its header is damaged (payload fractions 0/0/0)"},
      {"cut short", magic + std::string(40, '\1'), "", "file is not a database: it is only 56 bytes long"},
      // The schema's page, which every opening reads.
      {"schema page", patched(100, std::string(3996, '\x5a')), "", "database disk image is malformed"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(path);
    std::filesystem::remove(path + "-wal");
    std::filesystem::remove(path + "-shm");
    if (c.store)
      std::ofstream(path, std::ios::binary) << *c.store;
    else
      std::filesystem::create_directory(path);
    if (!c.log.empty()) std::ofstream(path + "-wal", std::ios::binary) << c.log;
    auto db = Open(ctx_, path);
    ASSERT_FALSE(db) << c.name;
    EXPECT_TRUE(db.error().Message().starts_with("db: check store: ")) << c.name << ": " << db.error().Message();
    EXPECT_EQ(StoreDamage(db.error()), c.reason) << c.name << ": " << db.error().Message();
    if (c.store) {
      EXPECT_TRUE(corvd::testing::ReadText(path) == *c.store) << c.name << ": the store was written";
    }
    if (!c.log.empty()) {
      EXPECT_EQ(corvd::testing::ReadText(path + "-wal"), c.log) << c.name;
    }
  }
}

TEST_F(OpenTest, PathCharactersThatAUriWouldReadAsSyntaxStayPartOfThePath) {
  auto path = dir_ / "a?b#c%d" / "corvd.db";
  auto db = Open(ctx_, path.string());
  ASSERT_TRUE(db) << db.error().Message();
  ASSERT_TRUE((*db)->Write().ExecContext(ctx_, "CREATE TABLE t (x)"));
  EXPECT_TRUE(std::filesystem::exists(path));
  EXPECT_EQ(FileURI("/x/a?b#c%d", true), "file:///x/a%3fb%23c%25d?mode=ro");
  // A path spelt with a leading "//" names no host.
  const std::string doubled = "/" + (dir_ / "doubled.db").string();
  auto twice = Open(ctx_, doubled);
  ASSERT_TRUE(twice) << twice.error().Message();
  EXPECT_TRUE(std::filesystem::exists(dir_ / "doubled.db"));
}

TEST_F(OpenTest, WritePoolRunsThePragmasAndEveryConnectionWaitsForLocks) {
  auto db = Open(ctx_, (dir_ / "corvd.db").string());
  ASSERT_TRUE(db);
  auto pragma = [&](Pool& pool, std::string_view name) {
    auto v = typed::One<int64_t>(pool, ctx_, fmt::format("PRAGMA {}", name));
    EXPECT_TRUE(v) << name;
    return v ? *v : -1;
  };
  EXPECT_EQ(pragma((*db)->Write(), "foreign_keys"), 1);
  EXPECT_EQ(pragma((*db)->Write(), "busy_timeout"), 5000);
  EXPECT_EQ(pragma((*db)->Write(), "synchronous"), 1);  // NORMAL
  EXPECT_EQ(pragma((*db)->Write(), "temp_store"), 2);   // MEMORY
  EXPECT_EQ(pragma((*db)->Read(), "foreign_keys"), 0);
  EXPECT_EQ(pragma((*db)->Read(), "busy_timeout"), 5000);
}

TEST_F(OpenTest, WriteThroughTheReadPoolFails) {
  auto db = Open(ctx_, (dir_ / "corvd.db").string());
  ASSERT_TRUE(db);
  ASSERT_TRUE((*db)->Write().ExecContext(ctx_, "CREATE TABLE t (x)"));
  auto r = (*db)->Read().ExecContext(ctx_, "INSERT INTO t VALUES (1)");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "attempt to write a readonly database");
  EXPECT_EQ(r.error().Kind(), base::ErrorKind::PermissionDenied);
}

TEST_F(OpenTest, PoolLimitsAndCloseAfterUse) {
  auto db = Open(ctx_, (dir_ / "corvd.db").string());
  ASSERT_TRUE(db);
  // Ten read connections at once, no more.
  std::vector<ConnLease> leases;
  for (int i = 0; i < 10; ++i) {
    auto l = (*db)->Read().Lease(ctx_);
    ASSERT_TRUE(l);
    leases.push_back(std::move(*l));
  }
  EXPECT_EQ((*db)->Read().GetStats().open, 10);
  auto [waitCtx, cancel] = base::WithTimeout(ctx_, 50ms);
  auto eleventh = (*db)->Read().Lease(waitCtx);
  ASSERT_FALSE(eleventh);
  EXPECT_EQ(eleventh.error().Message(), "context deadline exceeded");
  leases.clear();
  EXPECT_EQ((*db)->Read().GetStats().idle, 10);

  ASSERT_TRUE((*db)->Close());
  ASSERT_TRUE((*db)->Close());  // a second close is harmless
  auto r = (*db)->Write().ExecContext(ctx_, "SELECT 1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "sql: database is closed");
}

// Idle connections close after the idle time; the next write connection runs the pragmas again,
// so foreign keys still cascade.
class IdleStoreTest : public corvd::testing::StoreTest {
 protected:
  void SetUp() override {
    options_.maxIdleTime = 100ms;
    StoreTest::SetUp();
  }
  void WaitForIdleClose(Pool& pool) {
    auto until = std::chrono::steady_clock::now() + 5s;
    while (pool.GetStats().open > 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(pool.GetStats().open, 0);
  }
};

TEST_F(IdleStoreTest, ForeignKeysStillCascadeAfterTheIdleClose) {
  auto q = W<db::ServerQueries>();
  ASSERT_TRUE(q.InsertServer(ctx_, {.id = "s1",
                                    .name = "one",
                                    .client = "c",
                                    .config_path = "",
                                    .transport = "stdio",
                                    .conn_status = "unknown",
                                    .route_status = "direct"}));
  ASSERT_TRUE(q.InsertTool(
      ctx_, {.id = "t1", .server_id = "s1", .name = "tool", .classification = "read", .class_source = "heuristic"}));
  ASSERT_TRUE(R<db::ServerQueries>().ListToolsByServer(ctx_, "s1"));  // a read connection too
  auto before = db_->Write().GetStats();
  WaitForIdleClose(db_->Write());
  WaitForIdleClose(db_->Read());
  EXPECT_GE(db_->Write().GetStats().idleClosed, before.idleClosed + 1);

  ASSERT_TRUE(q.DeleteServer(ctx_, "s1"));
  EXPECT_EQ(Int("SELECT COUNT(*) FROM tools"), 0);
  // Reopened for the delete (and perhaps once before it, to close after the readers).
  EXPECT_GE(db_->Write().GetStats().opened, before.opened + 1);
}

// A read after the writer's idle close opens the log again; a read-only connection cannot fold
// it back, so the writer comes once more and closes last: the log is gone again.
TEST_F(IdleStoreTest, AReadAloneAfterTheIdleCloseLeavesNoLog) {
  ASSERT_TRUE(W<db::SettingsQueries>().SetSetting(ctx_, "k", "v"));
  const auto wal = dir_ / "corvd.db-wal";
  for (int round = 0; round < 3; ++round) {
    WaitForIdleClose(db_->Write());
    WaitForIdleClose(db_->Read());
    auto until = std::chrono::steady_clock::now() + 10s;
    while (std::filesystem::exists(wal) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
    ASSERT_FALSE(std::filesystem::exists(wal)) << "round " << round;
    ASSERT_TRUE(R<db::SettingsQueries>().GetSetting(ctx_, "k"));
  }
}

TEST_F(IdleStoreTest, WriteAfterIdleCloseWaitsForAnotherWritersLock) {
  WaitForIdleClose(db_->Write());
  WaitForIdleClose(db_->Read());
  // A second DB on the same file stands for another process holding the write lock.
  auto other = Open(ctx_, (dir_ / "corvd.db").string());
  ASSERT_TRUE(other) << other.error().Message();
  auto tx = (*other)->Write().BeginTx(ctx_);
  ASSERT_TRUE(tx) << tx.error().Message();
  ASSERT_TRUE((*tx)->ExecContext(ctx_, "INSERT INTO settings (key, value) VALUES ('held', '1')"));
  std::thread release([&] {
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE((*tx)->Commit());
  });
  auto start = std::chrono::steady_clock::now();
  auto r = W<db::SettingsQueries>().SetSetting(ctx_, "mine", "1");
  auto waited = std::chrono::steady_clock::now() - start;
  release.join();
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_GE(waited, 250ms);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM settings WHERE key IN ('held', 'mine')"), 2);
}

// After an idle spell closed every connection, the first reads open new ones at the same time:
// none of them fails with "database is locked".
TEST_F(IdleStoreTest, SixteenReadsAtOnceAfterTheIdleCloseAllSucceed) {
  for (int i = 0; i < 300; ++i) ASSERT_TRUE(W<db::SettingsQueries>().SetSetting(ctx_, "k" + std::to_string(i), "v"));
  for (int round = 0; round < 5; ++round) {
    WaitForIdleClose(db_->Write());
    WaitForIdleClose(db_->Read());
    std::atomic<int> ready = 0;
    std::vector<std::string> failures(16);
    std::vector<std::thread> readers;
    for (size_t i = 0; i < failures.size(); ++i) {
      readers.emplace_back([&, i] {
        ready.fetch_add(1);
        while (ready.load() < static_cast<int>(failures.size())) std::this_thread::yield();
        auto n = typed::One<int64_t>(db_->Read(), ctx_, "SELECT COUNT(*) FROM settings WHERE key LIKE 'k%'");
        if (!n)
          failures[i] = n.error().Message();
        else if (*n != 300)
          failures[i] = "read " + std::to_string(*n) + " rows";
      });
    }
    for (auto& t : readers) t.join();
    for (const auto& f : failures) EXPECT_EQ(f, "") << "round " << round;
    // A write in between, as the daemon's own tasks make.
    ASSERT_TRUE(W<db::SettingsQueries>().SetSetting(ctx_, "round", std::to_string(round)));
  }
}

// A store with a damaged page deep inside (a table's root, not the schema), with the write-ahead
// log of a process that died beside it: a wary opening reads it and refuses, an ordinary one finds
// it when a statement reads the page; either way both files stay byte for byte.
TEST_F(OpenTest, ADamagedStoreAndItsLogAreLeftAsTheyAre) {
  const std::string path = (dir_ / "corvd.db").string();
  {
    auto db = Open(ctx_, path);
    ASSERT_TRUE(db);
    ASSERT_TRUE((*db)->Write().ExecContext(ctx_, "CREATE TABLE big (x TEXT)"));
    ASSERT_TRUE((*db)->Write().ExecContext(ctx_, "CREATE TABLE small (x TEXT)"));
    ASSERT_TRUE(
        (*db)->Write().ExecContext(ctx_,
                                   "WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c WHERE n < 2000) "
                                   "INSERT INTO big SELECT hex(randomblob(100)) FROM c"));
  }
  // A writer that ends without folding its log into the file, as a killed process does.
  sqlite3* conn = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &conn), SQLITE_OK);
  sqlite3_db_config(conn, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  ASSERT_EQ(sqlite3_exec(conn, "INSERT INTO small VALUES ('in the log')", nullptr, nullptr, nullptr), SQLITE_OK);
  int64_t bigRoot = 0;
  ASSERT_EQ(sqlite3_exec(
                conn, "SELECT rootpage FROM sqlite_master WHERE name = 'big'",
                [](void* out, int, char** v, char**) {
                  *static_cast<int64_t*>(out) = std::atoll(v[0]);
                  return 0;
                },
                &bigRoot, nullptr),
            SQLITE_OK);
  sqlite3_close(conn);
  ASSERT_TRUE(std::filesystem::exists(path + "-wal"));
  ASSERT_GT(bigRoot, 1);
  {
    // The big table's root page, which the log does not hold, is overwritten.
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp((bigRoot - 1) * 4096);
    const std::string garbage(4096, '\x5a');
    f.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
  }
  const std::string store = corvd::testing::ReadText(path), log = corvd::testing::ReadText(path + "-wal");

  // Read through, the damage refuses the opening.
  OpenOptions wary;
  wary.checkEveryPage = true;
  auto refused = Open(ctx_, path, wary);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Message().starts_with("db: check store: database disk image is malformed: "))
      << refused.error().Message();
  EXPECT_EQ(StoreDamage(refused.error()), "database disk image is malformed");
  EXPECT_TRUE(corvd::testing::ReadText(path) == store) << "the store was written";
  EXPECT_TRUE(corvd::testing::ReadText(path + "-wal") == log) << "the log was written";
  // What the check of every page found stands for every later opening, until the mark is taken away.
  ASSERT_TRUE(ReadRefusedMark(path));
  EXPECT_FALSE(Open(ctx_, path));
  std::filesystem::remove(RefusedMarkPath(path));

  // An ordinary opening reads only what it needs, and what it needs is intact; the first
  // statement that meets the damage stops the writes, reads of what is intact go on, and neither
  // the writes refused nor the close write the file or fold the log into it.
  auto db = Open(ctx_, path);
  ASSERT_TRUE(db) << db.error().Message();
  EXPECT_FALSE((*db)->Health().Damaged());
  auto deep = CheckStoreIntact(path);
  ASSERT_FALSE(deep);
  EXPECT_EQ(StoreDamage(deep.error()), "database disk image is malformed");
  auto big = typed::One<int64_t>((*db)->Read(), ctx_, "SELECT COUNT(*) FROM big");
  ASSERT_FALSE(big);
  EXPECT_TRUE((*db)->Health().Damaged());
  EXPECT_EQ((*db)->Health().Damage(), "database disk image is malformed");
  auto write = (*db)->Write().ExecContext(ctx_, "INSERT INTO small VALUES ('after')");
  ASSERT_FALSE(write);
  EXPECT_EQ(write.error().Message(),
            "db: the store's file is damaged (database disk image is malformed), so nothing more is written to it");
  auto small = typed::One<std::string>((*db)->Read(), ctx_, "SELECT x FROM small");
  ASSERT_TRUE(small) << small.error().Message();
  EXPECT_EQ(*small, "in the log");
  ASSERT_TRUE((*db)->Close());
  EXPECT_TRUE(corvd::testing::ReadText(path) == store) << "the store was written";
  ASSERT_TRUE(std::filesystem::exists(path + "-wal")) << "the log was deleted";
  // What the log held stays as it was: only the opening's stamp, written before the damage was
  // met, follows it.
  EXPECT_TRUE(corvd::testing::ReadText(path + "-wal").starts_with(log)) << "the log was written over";
}

// An intact store with a log left behind opens, and what the log holds is read.
TEST_F(OpenTest, AnIntactStoreWithALogLeftBehindOpens) {
  const std::string path = (dir_ / "corvd.db").string();
  {
    auto db = Open(ctx_, path);
    ASSERT_TRUE(db);
    ASSERT_TRUE((*db)->Write().ExecContext(ctx_, "CREATE TABLE small (x TEXT)"));
  }
  sqlite3* conn = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &conn), SQLITE_OK);
  sqlite3_db_config(conn, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  ASSERT_EQ(sqlite3_exec(conn, "INSERT INTO small VALUES ('in the log')", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(conn);
  ASSERT_TRUE(std::filesystem::exists(path + "-wal"));

  auto db = Open(ctx_, path);
  ASSERT_TRUE(db) << db.error().Message();
  auto x = typed::One<std::string>((*db)->Read(), ctx_, "SELECT x FROM small");
  ASSERT_TRUE(x) << x.error().Message();
  EXPECT_EQ(*x, "in the log");
}

TEST_F(OpenTest, TransactionMakesOtherWritersWait) {
  auto db = Open(ctx_, (dir_ / "corvd.db").string());
  ASSERT_TRUE(db);
  Pool& w = (*db)->Write();
  ASSERT_TRUE(w.ExecContext(ctx_, "CREATE TABLE log (what TEXT)"));
  auto tx = w.BeginTx(ctx_);
  ASSERT_TRUE(tx);
  std::atomic<bool> committed = false;
  std::thread writer([&] {
    auto r = w.ExecContext(ctx_, "INSERT INTO log VALUES (?)", committed.load() ? "after" : "during");
    EXPECT_TRUE(r);
  });
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE((*tx)->ExecContext(ctx_, "INSERT INTO log VALUES ('tx')"));
  committed = true;
  ASSERT_TRUE((*tx)->Commit());
  writer.join();
  // The other writer could not run while the transaction held the connection.
  std::string order;
  auto rows = typed::Many<std::string>(w, ctx_, "SELECT what FROM log ORDER BY rowid");
  ASSERT_TRUE(rows);
  for (const auto& s : *rows) order += s + ";";
  EXPECT_EQ(order, "tx;during;");  // its arguments were bound before it waited
  auto again = (*tx)->Commit();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "sql: transaction has already been committed or rolled back");
}

TEST_F(OpenTest, TransactionRollsBackWhenDropped) {
  auto db = Open(ctx_, (dir_ / "corvd.db").string());
  ASSERT_TRUE(db);
  Pool& w = (*db)->Write();
  ASSERT_TRUE(w.ExecContext(ctx_, "CREATE TABLE t (x)"));
  {
    auto tx = w.BeginTx(ctx_);
    ASSERT_TRUE(tx);
    ASSERT_TRUE((*tx)->ExecContext(ctx_, "INSERT INTO t VALUES (1)"));
  }
  auto n = typed::One<int64_t>(w, ctx_, "SELECT COUNT(*) FROM t");
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0);
}

TEST_F(OpenTest, CancelledContextInterruptsALongStatement) {
  auto db = Open(ctx_, (dir_ / "corvd.db").string());
  ASSERT_TRUE(db);
  auto [ctx, cancel] = base::WithTimeout(ctx_, 50ms);
  auto st = typed::One<int64_t>((*db)->Read(), ctx,
                                "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT MAX(x) FROM c");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Kind(), base::ErrorKind::DeadlineExceeded);
  // The connection is fine afterwards.
  EXPECT_TRUE(typed::One<int64_t>((*db)->Read(), ctx_, "SELECT 1"));
}

TEST(CloseInOrder, ClosesBothAndReportsTheFirstFailure) {
  struct Case {
    bool writeFails, readFails;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{{false, false, ""},
                                         {true, false, "db: close write pool: w"},
                                         {false, true, "db: close read pool: r"},
                                         {true, true, "db: close write pool: w"}}) {
    std::string order;
    auto st = CloseInOrder(
        [&]() -> base::Status {
          order += "write;";
          if (c.writeFails) return base::Fail("w");
          return {};
        },
        [&]() -> base::Status {
          order += "read;";
          if (c.readFails) return base::Fail("r");
          return {};
        });
    EXPECT_EQ(order, "write;read;");
    EXPECT_EQ(st ? "" : st.error().Message(), c.want);
  }
}

}  // namespace
}  // namespace corvd::db
