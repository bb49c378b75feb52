#include "db/store_check.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <vector>

#include "base/fd.hpp"
#include "base/strings.hpp"
#include "db/db.hpp"

namespace corvd::db {

namespace {

constexpr size_t kFindingChars = 200;
constexpr size_t kHeaderBytes = 100;
constexpr std::string_view kMagic("SQLite format 3\0", 16);
// A log is its 32-byte header and then its frames: more than the header holds pages.
constexpr off_t kLogHeaderBytes = 32;

// The forms of damage found without SQLite, worded so that StoreDamage knows them.
constexpr std::string_view kNotAFile = "it is not a database file but a ";
constexpr std::string_view kEmptyBesideLog = "the file is empty but its write-ahead log holds ";
constexpr std::string_view kMissingBesideLog = "the file is missing but its write-ahead log holds ";

// The first line of quick_check's first finding, short enough for one line of a message.
std::string FirstFinding(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (out.size() >= kFindingChars) break;
    out += (c == '\n' || c == '\r') ? ' ' : c;
  }
  return out;
}

std::string NotADatabase() {
  return sqlite3_errstr(SQLITE_NOTADB);
}

const char* KindOfNode(mode_t mode) {
  if (S_ISDIR(mode)) return "folder";
  if (S_ISFIFO(mode)) return "pipe";
  if (S_ISSOCK(mode)) return "socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "device";
  return "special file";
}

// The header's fields that every database of this format has; the first that is off.
std::string HeaderFault(const unsigned char* h) {
  if (std::string_view(reinterpret_cast<const char*>(h), kMagic.size()) != kMagic) return "";
  const unsigned pageSize = (unsigned{h[16]} << 8) | h[17];
  const bool powerOfTwo = pageSize == 1 || (pageSize >= 512 && pageSize <= 32768 && (pageSize & (pageSize - 1)) == 0);
  if (!powerOfTwo) return fmt::format("page size {}", pageSize);
  if (h[18] < 1 || h[18] > 2 || h[19] < 1 || h[19] > 2) return fmt::format("file format {}/{}", h[18], h[19]);
  if (h[21] != 64 || h[22] != 32 || h[23] != 32) return fmt::format("payload fractions {}/{}/{}", h[21], h[22], h[23]);
  const uint32_t encoding = (uint32_t{h[56]} << 24) | (uint32_t{h[57]} << 16) | (uint32_t{h[58]} << 8) | h[59];
  if (encoding > 3) return fmt::format("text encoding {}", encoding);
  return {};
}

// Reads up to n bytes of the file's start through SQLite's default file layer, which keeps a
// file of a database this process has open until its locks go.
base::Status ReadHead(const std::string& path, unsigned char* out, size_t n, size_t* got) {
  sqlite3_initialize();
  sqlite3_vfs* vfs = sqlite3_vfs_find(nullptr);
  if (!vfs) return base::Fail(sqlite3_errstr(SQLITE_CANTOPEN));
  std::vector<sqlite3_int64> mem(static_cast<size_t>(vfs->szOsFile) / sizeof(sqlite3_int64) + 1, 0);
  auto* file = reinterpret_cast<sqlite3_file*>(mem.data());
  int flags = 0;
  int rc = vfs->xOpen(vfs, path.c_str(), file, SQLITE_OPEN_READONLY | SQLITE_OPEN_MAIN_DB, &flags);
  if (rc != SQLITE_OK) {
    if (file->pMethods) file->pMethods->xClose(file);
    return base::Fail(sqlite3_errstr(SQLITE_CANTOPEN) + std::string(": ") + base::ErrnoText(errno));
  }
  sqlite3_int64 size = 0;
  rc = file->pMethods->xFileSize(file, &size);
  if (rc == SQLITE_OK) {
    *got = std::min(n, static_cast<size_t>(std::max<sqlite3_int64>(size, 0)));
    rc = file->pMethods->xRead(file, out, static_cast<int>(*got), 0);
    if (rc == SQLITE_IOERR_SHORT_READ) rc = SQLITE_OK;
  }
  file->pMethods->xClose(file);
  if (rc != SQLITE_OK) return base::Fail(sqlite3_errstr(rc));
  return base::Ok();
}

base::Status OpenReadOnly(const std::string& path, sqlite3** conn) {
  int rc = sqlite3_open_v2(FileURI(path, true).c_str(), conn, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr);
  if (rc != SQLITE_OK) {
    base::Status out = base::Fail(*conn ? sqlite3_errmsg(*conn) : sqlite3_errstr(rc));
    sqlite3_close_v2(*conn);
    *conn = nullptr;
    return out;
  }
  // The last connection to close would otherwise try to fold the log into the file.
  sqlite3_db_config(*conn, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  sqlite3_extended_result_codes(*conn, 1);
  sqlite3_busy_timeout(*conn, static_cast<int>(kBusyTimeout.count()));
  return base::Ok();
}

// Steps every row of sql; the first column of the first row into first.
int StepAll(sqlite3* conn, const char* sql, std::string* first) {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(conn, sql, -1, &stmt, nullptr);
  if (rc != SQLITE_OK) return rc;
  bool seen = false;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    if (!seen && first) {
      const unsigned char* v = sqlite3_column_text(stmt, 0);
      *first = v ? reinterpret_cast<const char*>(v) : "";
    }
    seen = true;
  }
  sqlite3_finalize(stmt);
  return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

int StopWhenDone(void* ctx) {
  return static_cast<const base::Context*>(ctx)->Done() ? 1 : 0;
}

base::Status Check(const std::string& path, bool everyPage, const base::Context& ctx) {
  if (auto form = CheckStoreFile(path); !form) return form;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || st.st_size == 0) return base::Ok();  // a new store is made there
  sqlite3* conn = nullptr;
  if (auto opened = OpenReadOnly(path, &conn); !opened) return opened;
  // The schema is what every opening reads first: its pages, and the log's index.
  int rc = StepAll(conn, "SELECT type, name, tbl_name, rootpage, sql FROM sqlite_master", nullptr);
  base::Status out = base::Ok();
  if (rc == SQLITE_READONLY_ROLLBACK) {
    // A rollback journal left by a write cut short (the switch to the write-ahead log of a new
    // store): no damage, and the write connection rolls it back before it reads.
  } else if (rc != SQLITE_OK) {
    out = base::Fail(sqlite3_errmsg(conn));
  } else if (everyPage) {
    std::string finding;
    sqlite3_progress_handler(conn, 1000, &StopWhenDone, const_cast<base::Context*>(&ctx));
    rc = StepAll(conn, "PRAGMA quick_check(1)", &finding);
    sqlite3_progress_handler(conn, 0, nullptr, nullptr);
    if ((rc & 0xff) == SQLITE_INTERRUPT && ctx.Err())
      out = std::unexpected(*ctx.Err());
    else if (rc != SQLITE_OK)
      out = base::Fail(sqlite3_errmsg(conn));
    else if (finding != "ok")
      out = base::Fail(std::string(sqlite3_errstr(SQLITE_CORRUPT)) + ": " + FirstFinding(finding));
  }
  sqlite3_close_v2(conn);
  return out;
}

}  // namespace

base::Status CheckStoreFile(const std::string& path) {
  struct stat st {};
  const bool there = ::stat(path.c_str(), &st) == 0;
  if (there && !S_ISREG(st.st_mode)) return base::Fail(std::string(kNotAFile) + KindOfNode(st.st_mode));
  if (!there || st.st_size == 0) {
    // Without the file, a log beside it holds the only copy of the store's pages; a new store
    // made here would write its own log over it.
    struct stat log {};
    if (::stat((path + "-wal").c_str(), &log) == 0 && S_ISREG(log.st_mode) && log.st_size > kLogHeaderBytes)
      return base::Fail(std::string(there ? kEmptyBesideLog : kMissingBesideLog) +
                        fmt::format("{} bytes of its pages, their only copy", log.st_size));
    return base::Ok();
  }
  // Read through SQLite's own file layer: a plain close() of the store's file would drop every
  // lock this process's connections hold on it, and another process closing last would then fold
  // and delete the log this process still writes to.
  std::array<unsigned char, kHeaderBytes> head{};
  size_t got = 0;
  if (auto read = ReadHead(path, head.data(), head.size(), &got); !read) return read;
  if (std::string_view(reinterpret_cast<const char*>(head.data()), std::min(got, kMagic.size())) !=
          kMagic.substr(0, std::min(got, kMagic.size())) ||
      got < kMagic.size())
    return base::Fail(NotADatabase());
  if (got < head.size()) return base::Fail(NotADatabase() + fmt::format(": it is only {} bytes long", got));
  if (std::string fault = HeaderFault(head.data()); !fault.empty())
    return base::Fail(NotADatabase() + ": its header is damaged (" + fault + ")");
  return base::Ok();
}

base::Status CheckStoreOpens(const std::string& path) {
  return Check(path, false, base::Context::Background());
}

base::Status CheckStoreIntact(const std::string& path, const base::Context& ctx) {
  return Check(path, true, ctx);
}

base::Status CheckStoreAsStartWould(const std::string& path) {
  const std::string marker = (std::filesystem::path(path).parent_path() / kRunningMarker).string();
  struct stat st {};
  return ::stat(marker.c_str(), &st) == 0 ? CheckStoreIntact(path) : CheckStoreOpens(path);
}

std::string StoreDamage(const base::Error& err) {
  const std::string& m = err.Message();
  for (std::string_view form : {kNotAFile, kEmptyBesideLog, kMissingBesideLog})
    if (auto at = m.find(form); at != std::string::npos) return m.substr(at);
  for (int rc : {SQLITE_NOTADB, SQLITE_CORRUPT}) {
    std::string words = sqlite3_errstr(rc);
    auto at = m.find(words);
    if (at == std::string::npos) continue;
    // The header's own finding goes with the words; quick_check's stays in the full message.
    if (m.compare(at + words.size(), 4, ": it") == 0) return m.substr(at);
    return words;
  }
  return {};
}

base::Status CheckStoreNotNewer(const std::string& path, int64_t newest) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || st.st_size == 0) return base::Ok();
  sqlite3* conn = nullptr;
  if (auto opened = OpenReadOnly(path, &conn); !opened) return base::Ok();  // the opening names it
  std::string version;
  const int rc = StepAll(conn, "SELECT version FROM schema_migrations", &version);
  sqlite3_close_v2(conn);
  if (rc != SQLITE_OK || version.empty()) return base::Ok();
  const long long recorded = std::atoll(version.c_str());
  if (recorded <= newest) return base::Ok();
  return std::unexpected(base::Error(
      fmt::format("the store {} holds schema version {}, newer than this corvd (it knows versions up to {}): a newer "
                  "corvd wrote it; nothing was written to it.\n"
                  "       Run the newer corvd that wrote it; or, to start afresh with an empty store, move it aside "
                  "(keep the copy for that corvd):\n"
                  "         {}\n"
                  "       Then run: corvd serve",
                  path, recorded, newest, MoveStoreAsideCommand(path)),
      base::ErrorKind::Unavailable));
}

std::string MoveStoreAsideCommand(const std::string& path) {
  std::string cmd = "mv " + path + " " + path + ".damaged";
  // The mark goes with the file it was written for, so the new store starts unmarked.
  for (const char* suffix : {"-wal", "-shm", ".refused"}) {
    struct stat st {};
    if (::lstat((path + suffix).c_str(), &st) != 0) continue;
    cmd.append(" && mv ").append(path).append(suffix).append(" ").append(path).append(".damaged").append(suffix);
  }
  return cmd;
}

base::Status CheckStoreWritable(const std::string& path) {
  // The log and its index are made beside the file, and the lock and the daemon's log with it.
  const std::string dir = std::filesystem::path(path).parent_path().string();
  struct stat ds {};
  if (!dir.empty() && ::stat(dir.c_str(), &ds) == 0 && S_ISDIR(ds.st_mode) &&
      ::faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
    const int err = errno;
    const std::string mend = ds.st_uid == ::geteuid()
                                 ? fmt::format("chmod u+rwx {}", dir)
                                 : fmt::format("sudo chown {} {} && chmod u+rwx {}", ::geteuid(), dir, dir);
    return std::unexpected(base::Error(
        fmt::format("the data folder {} cannot be written: {} (it belongs to uid {} with mode {:04o}; this is uid "
                    "{}).\n       The store, the lock and the log live there: make the folder writable for this "
                    "user, e.g.: {}",
                    dir, base::ErrnoText(err), ds.st_uid, ds.st_mode & 07777, ::geteuid(), mend),
        base::ErrorKind::PermissionDenied));
  }
  for (const std::string& file : {path, path + "-wal", path + "-shm"}) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::faccessat(AT_FDCWD, file.c_str(), R_OK | W_OK, AT_EACCESS) == 0) continue;
    const int err = errno;
    return std::unexpected(base::Error(
        fmt::format("the store's file {} cannot be written: {} (it belongs to uid {} with mode {:04o}; this is uid "
                    "{}).\n       Make it this user's and writable, e.g.: sudo chown {} {} && chmod u+rw {}",
                    file, base::ErrnoText(err), st.st_uid, st.st_mode & 07777, ::geteuid(), ::geteuid(), file, file),
        base::ErrorKind::PermissionDenied));
  }
  return base::Ok();
}

}  // namespace corvd::db
