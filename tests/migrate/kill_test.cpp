// A kill at any moment of a store's migrations leaves a store that the next run completes. The
// child process that migrates dies (as with kill -9) just before its n-th write, sync or
// truncate of any of the store's files, for every n until a run gets through.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "db/db.hpp"
#include "db/typed.hpp"
#include "migrate/migrate.hpp"
#include "migrate/source.hpp"
#include "support/temp_dir.hpp"

namespace corvd::migrate {
namespace {

constexpr int kKilled = 77;

// A file system for SQLite that is the usual one, but ends the process before the n-th change.
struct KillFile {
  sqlite3_file base;
  sqlite3_file* real;
};

sqlite3_vfs* realVfs = nullptr;
sqlite3_vfs killVfs;
sqlite3_io_methods killIo;
long changesLeft = 0;

sqlite3_file* Real(sqlite3_file* f) {
  return reinterpret_cast<KillFile*>(f)->real;
}

void BeforeChange() {
  if (--changesLeft == 0) ::_exit(kKilled);
}

int Close(sqlite3_file* f) {
  return Real(f)->pMethods->xClose(Real(f));
}
int Read(sqlite3_file* f, void* b, int n, sqlite3_int64 o) {
  return Real(f)->pMethods->xRead(Real(f), b, n, o);
}
int Write(sqlite3_file* f, const void* b, int n, sqlite3_int64 o) {
  BeforeChange();
  return Real(f)->pMethods->xWrite(Real(f), b, n, o);
}
int Truncate(sqlite3_file* f, sqlite3_int64 size) {
  BeforeChange();
  return Real(f)->pMethods->xTruncate(Real(f), size);
}
int Sync(sqlite3_file* f, int flags) {
  BeforeChange();
  return Real(f)->pMethods->xSync(Real(f), flags);
}
int FileSize(sqlite3_file* f, sqlite3_int64* size) {
  return Real(f)->pMethods->xFileSize(Real(f), size);
}
int Lock(sqlite3_file* f, int l) {
  return Real(f)->pMethods->xLock(Real(f), l);
}
int Unlock(sqlite3_file* f, int l) {
  return Real(f)->pMethods->xUnlock(Real(f), l);
}
int CheckReservedLock(sqlite3_file* f, int* out) {
  return Real(f)->pMethods->xCheckReservedLock(Real(f), out);
}
int FileControl(sqlite3_file* f, int op, void* arg) {
  return Real(f)->pMethods->xFileControl(Real(f), op, arg);
}
int SectorSize(sqlite3_file* f) {
  return Real(f)->pMethods->xSectorSize(Real(f));
}
int DeviceCharacteristics(sqlite3_file* f) {
  return Real(f)->pMethods->xDeviceCharacteristics(Real(f));
}
int ShmMap(sqlite3_file* f, int region, int size, int extend, void volatile** out) {
  return Real(f)->pMethods->xShmMap(Real(f), region, size, extend, out);
}
int ShmLock(sqlite3_file* f, int offset, int n, int flags) {
  return Real(f)->pMethods->xShmLock(Real(f), offset, n, flags);
}
void ShmBarrier(sqlite3_file* f) {
  Real(f)->pMethods->xShmBarrier(Real(f));
}
int ShmUnmap(sqlite3_file* f, int deleteFlag) {
  return Real(f)->pMethods->xShmUnmap(Real(f), deleteFlag);
}
int Fetch(sqlite3_file* f, sqlite3_int64 offset, int n, void** out) {
  return Real(f)->pMethods->xFetch(Real(f), offset, n, out);
}
int Unfetch(sqlite3_file* f, sqlite3_int64 offset, void* p) {
  return Real(f)->pMethods->xUnfetch(Real(f), offset, p);
}

int Open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* outFlags) {
  auto* k = reinterpret_cast<KillFile*>(file);
  k->real = reinterpret_cast<sqlite3_file*>(k + 1);
  int rc = realVfs->xOpen(realVfs, name, k->real, flags, outFlags);
  k->base.pMethods = k->real->pMethods ? &killIo : nullptr;
  return rc;
}

// In the child only: every connection opened after this dies before its n-th change.
void DieBeforeChange(long n) {
  changesLeft = n;
  realVfs = sqlite3_vfs_find(nullptr);
  killVfs = *realVfs;
  killVfs.zName = "die-before-change";
  killVfs.szOsFile = static_cast<int>(sizeof(KillFile)) + realVfs->szOsFile;
  killVfs.xOpen = &Open;
  killIo = sqlite3_io_methods{3,
                              &Close,
                              &Read,
                              &Write,
                              &Truncate,
                              &Sync,
                              &FileSize,
                              &Lock,
                              &Unlock,
                              &CheckReservedLock,
                              &FileControl,
                              &SectorSize,
                              &DeviceCharacteristics,
                              &ShmMap,
                              &ShmLock,
                              &ShmBarrier,
                              &ShmUnmap,
                              &Fetch,
                              &Unfetch};
  sqlite3_vfs_register(&killVfs, 1);
}

// Opens and migrates the store at path, as every start does; the child's exit status.
int Migrate(const std::string& path) {
  auto db = db::Open(base::Context::Background(), path);
  if (!db) return 2;
  auto st = RunMigrations((*db)->Write());
  (void)(*db)->Close();
  return st ? 0 : 3;
}

int64_t LastVersion() {
  auto source = Source::Open(EmbeddedMigrations(), "migrations");
  return source ? static_cast<int64_t>(source->Migrations().rbegin()->first) : -1;
}

// A store's first start, killed before each change in turn; the start after each completes it.
TEST(MigrationKill, AKillBeforeAnyChangeLeavesAStoreTheNextStartCompletes) {
  const int64_t last = LastVersion();
  ASSERT_GT(last, 0);
  for (long n = 1;; ++n) {
    const auto dir = corvd::testing::MakeTempDir("migration-kill");
    const std::string path = (dir / "corvd.db").string();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      DieBeforeChange(n);
      ::_exit(Migrate(path));
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "change " << n;
    const int code = WEXITSTATUS(status);
    ASSERT_TRUE(code == 0 || code == kKilled) << "change " << n << ": exit " << code;

    auto db = db::Open(base::Context::Background(), path);
    ASSERT_TRUE(db) << "change " << n << ": " << db.error().Message();
    auto st = RunMigrations((*db)->Write());
    ASSERT_TRUE(st) << "change " << n << ": " << st.error().Message();
    auto version = db::typed::One<int64_t>((*db)->Read(), base::Context::Background(),
                                           "SELECT version FROM schema_migrations WHERE dirty = 0");
    ASSERT_TRUE(version) << "change " << n;
    EXPECT_EQ(*version, last) << "change " << n;
    auto seeded = db::typed::One<std::string>((*db)->Read(), base::Context::Background(),
                                              "SELECT value FROM settings WHERE key = 'initialized'");
    ASSERT_TRUE(seeded) << "change " << n;
    EXPECT_EQ(*seeded, "true");
    ASSERT_TRUE((*db)->Close());
    std::filesystem::remove_all(dir);
    if (code == 0) break;  // the run got through: every change before its end was a kill point
  }
}

}  // namespace
}  // namespace corvd::migrate
