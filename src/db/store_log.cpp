#include "db/store_log.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <vector>

#include "base/fd.hpp"
#include "base/random.hpp"
#include "db/db.hpp"

namespace corvd::db {

namespace {

constexpr size_t kLogHeader = 32;
constexpr size_t kFrameHeader = 24;
constexpr size_t kFileHeader = 100;
constexpr uint32_t kLogMagic = 0x377f0682;  // | 1: checksums of big-endian words
constexpr uint32_t kLogVersion = 3007000;
// Where the first page keeps the stamps (the header's user version and application id).
constexpr size_t kStampAt = 60;
constexpr size_t kPreviousStampAt = 68;
constexpr size_t kPageCountAt = 28;
// SQLite's dead-man byte of the log's index: every process with the store open holds a lock on it.
constexpr off_t kIndexInUseByte = 128;

uint32_t Big32(const unsigned char* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// SQLite's log checksum over n bytes (n a multiple of 8), continuing from s.
void Checksum(bool bigEndian, const unsigned char* p, size_t n, uint32_t s[2]) {
  for (size_t i = 0; i + 8 <= n; i += 8) {
    uint32_t a, b;
    if (bigEndian) {
      a = Big32(p + i);
      b = Big32(p + i + 4);
    } else {
      a = uint32_t{p[i]} | (uint32_t{p[i + 1]} << 8) | (uint32_t{p[i + 2]} << 16) | (uint32_t{p[i + 3]} << 24);
      b = uint32_t{p[i + 4]} | (uint32_t{p[i + 5]} << 8) | (uint32_t{p[i + 6]} << 16) | (uint32_t{p[i + 7]} << 24);
    }
    s[0] += a + s[1];
    s[1] += b + s[0];
  }
}

unsigned FilePageSize(const unsigned char* h) {
  const unsigned v = (unsigned{h[16]} << 8) | h[17];
  return v == 1 ? 65536 : v;
}

LogVerdict NotIts(std::string why, int64_t frames = 0) {
  return LogVerdict{.present = true, .belongs = false, .why = std::move(why), .frames = frames};
}

// Whether some process holds a lock on the log index's dead-man byte: SQLite's sign of a
// connection that has the store open. Read from the kernel's list, without opening the index (a
// close of it here would drop every lock this process's own connections hold on it).
bool IndexInUse(const std::string& index) {
  struct stat st {};
  if (::stat(index.c_str(), &st) != 0) return false;
  std::ifstream locks("/proc/locks");
  if (!locks) return false;
  const std::string id =
      fmt::format("{:02x}:{:02x}:{}", major(st.st_dev), minor(st.st_dev), static_cast<unsigned long long>(st.st_ino));
  std::string line;
  while (std::getline(locks, line)) {
    std::istringstream fields(line);
    std::vector<std::string> f;
    for (std::string w; fields >> w;) f.push_back(w);
    // "1: POSIX  ADVISORY  READ 1234 08:01:5678 128 128", or with "->" for a waiter.
    if (f.size() >= 8 && f[1] == "->") f.erase(f.begin() + 1);
    if (f.size() < 8 || f[5] != id) continue;
    const long long start = std::atoll(f[6].c_str());
    const long long end = f[7] == "EOF" ? -1 : std::atoll(f[7].c_str());
    if (start <= kIndexInUseByte && (end < 0 || end >= kIndexInUseByte)) return true;
  }
  return false;
}

}  // namespace

LogVerdict JudgeStoreLog(const std::string& store, const std::string& log) {
  // A file missing, too short for a header or with a damaged one is no measure of a log: its own
  // check names it (a log beside no file may hold the only copy of its pages), and both stay.
  std::string head(kFileHeader, '\0');
  {
    std::ifstream in(store, std::ios::binary);
    if (!in || !in.read(head.data(), static_cast<std::streamsize>(kFileHeader))) return {};
  }
  const auto* h = reinterpret_cast<const unsigned char*>(head.data());
  const unsigned filePage = FilePageSize(h);
  if (head.compare(0, 16, std::string_view("SQLite format 3\0", 16)) != 0 || filePage < 512 || filePage > 65536 ||
      (filePage & (filePage - 1)) != 0)
    return {};

  struct stat ls {};
  if (::stat(log.c_str(), &ls) != 0 || !S_ISREG(ls.st_mode) || ls.st_size == 0) return {};
  // Read as a stream, a frame at a time: a log may be far larger than what it is judged by.
  std::ifstream in(log, std::ios::binary);
  if (!in) return NotIts("it cannot be read: " + base::ErrnoText(errno));
  std::array<unsigned char, kLogHeader> w{};
  in.read(reinterpret_cast<char*>(w.data()), static_cast<std::streamsize>(w.size()));
  if (static_cast<size_t>(in.gcount()) < kLogHeader)
    return NotIts(fmt::format("it is only {} bytes long", in.gcount()));
  const uint32_t magic = Big32(w.data());
  if ((magic & ~1u) != kLogMagic) return NotIts("its header is not a write-ahead log's");
  if (Big32(w.data() + 4) != kLogVersion) return NotIts(fmt::format("its format version is {}", Big32(w.data() + 4)));
  const bool bigEndian = (magic & 1) != 0;
  uint32_t sum[2] = {0, 0};
  Checksum(bigEndian, w.data(), 24, sum);
  if (sum[0] != Big32(w.data() + 24) || sum[1] != Big32(w.data() + 28)) return NotIts("its header's checksum is wrong");
  const uint32_t pageSize = Big32(w.data() + 8);
  if (pageSize < 512 || pageSize > 65536 || (pageSize & (pageSize - 1)) != 0)
    return NotIts(fmt::format("its page size is {}", pageSize));

  // The frames a connection would read: in one chain of the header's salts and checksums, up to
  // the last that ends a transaction. Of the first page, its stamps.
  struct Frame {
    uint32_t page;
    uint32_t commitSize;
    uint32_t stamp = 0, previousStamp = 0;
  };
  std::vector<Frame> chain;
  size_t committed = 0;
  std::vector<unsigned char> buf(kFrameHeader + pageSize);
  while (in.read(reinterpret_cast<char*>(buf.data()), static_cast<std::streamsize>(buf.size()))) {
    const unsigned char* f = buf.data();
    if (Big32(f + 8) != Big32(w.data() + 16) || Big32(f + 12) != Big32(w.data() + 20)) break;
    Checksum(bigEndian, f, 8, sum);
    Checksum(bigEndian, f + kFrameHeader, pageSize, sum);
    if (sum[0] != Big32(f + 16) || sum[1] != Big32(f + 20)) break;
    Frame frame{Big32(f), Big32(f + 4)};
    if (frame.page == 1) {
      frame.stamp = Big32(f + kFrameHeader + kStampAt);
      frame.previousStamp = Big32(f + kFrameHeader + kPreviousStampAt);
    }
    chain.push_back(frame);
    if (frame.commitSize != 0) committed = chain.size();
  }
  chain.resize(committed);
  if (chain.empty()) return {};  // nothing a connection would fold in
  const auto frames = static_cast<int64_t>(chain.size());

  if (filePage != pageSize)
    return NotIts(fmt::format("its pages are {} bytes, the store's {}", pageSize, filePage), frames);

  // The file's stamp must be one the log carries (the first page as the log found it, or a fold
  // cut short already copied part of it), or, when the log's first write of the first page is an
  // opening's stamp (a transaction of that page alone), the stamp that one replaced: until then
  // the first page was the file's. A log begun again after a fold within a run does not write
  // the first page so: a file stamped before that run is not the one it was written over.
  const uint32_t fileStamp = Big32(h + kStampAt);
  std::set<uint32_t> carried;
  std::optional<uint32_t> replaced;
  for (size_t i = 0; i < chain.size(); ++i) {
    const Frame& f = chain[i];
    if (f.page != 1) continue;
    const bool alone = f.commitSize != 0 && (i == 0 || chain[i - 1].commitSize != 0);
    if (carried.empty() && alone) replaced = f.previousStamp;
    carried.insert(f.stamp);
  }
  if (!carried.empty()) {
    if (carried.contains(fileStamp) || (replaced && fileStamp == *replaced))
      return LogVerdict{.present = true, .frames = frames};
    return NotIts(fmt::format("it was written over a store stamped {:08x}, and this one is stamped {:08x}",
                              replaced.value_or(*carried.begin()), fileStamp),
                  frames);
  }
  // A log that never wrote the first page never changed the page count it holds.
  const uint32_t pages = Big32(h + kPageCountAt);
  for (const auto& f : chain)
    if (f.commitSize != 0 && f.commitSize != pages)
      return NotIts(fmt::format("it was written over a store of {} pages, and this one has {}", f.commitSize, pages),
                    frames);
  return LogVerdict{.present = true, .frames = frames};
}

LogVerdict CheckStoreLog(const std::string& store) {
  if (IndexInUse(store + "-shm")) return {};
  return JudgeStoreLog(store, store + "-wal");
}

base::Result<std::string> KeepForeignLogApart(const std::string& store) {
  LogVerdict v = CheckStoreLog(store);
  if (v.belongs) return std::string();
  const std::string log = store + "-wal";
  char stamp[32];
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
  std::string aside = log + ".foreign-" + stamp;
  for (int n = 2; ::access(aside.c_str(), F_OK) == 0; ++n) aside = fmt::format("{}.foreign-{}-{}", log, stamp, n);
  // Never over another file: link, then take the old name away.
  if (::link(log.c_str(), aside.c_str()) != 0) {
    if (errno == ENOENT) return std::string();  // another opening kept it apart first
    return base::Fail(
        fmt::format("the write-ahead log {} is not the store's ({}), and it could not be kept apart as "
                    "{}: {}; nothing was opened",
                    log, v.why, aside, base::ErrnoText(errno)));
  }
  if (::unlink(log.c_str()) != 0) {
    const int err = errno;
    (void)::unlink(aside.c_str());
    if (err == ENOENT) return std::string();  // another opening kept it apart first
    return base::Fail(
        fmt::format("the write-ahead log {} is not the store's ({}), and it could not be moved: {}; "
                    "nothing was opened",
                    log, v.why, base::ErrnoText(err)));
  }
  return fmt::format(
      "corvd: the write-ahead log beside the store {} is not the store's ({}); it was kept apart as {}, not folded in "
      "({} frames)",
      store, v.why, aside, v.frames);
}

base::Status StampStore(const std::string& store) {
  struct stat st {};
  if (::stat(store.c_str(), &st) != 0 || st.st_size == 0) return {};
  sqlite3* conn = nullptr;
  int rc = sqlite3_open_v2(FileURI(store, false).c_str(), &conn, SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI, nullptr);
  if (rc != SQLITE_OK) {
    base::Status out = base::Fail(conn ? sqlite3_errmsg(conn) : sqlite3_errstr(rc));
    sqlite3_close_v2(conn);
    return out;
  }
  // The pool's own connection folds the log at its close, never this one.
  sqlite3_db_config(conn, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  auto exec = [conn](const std::string& sql) { return sqlite3_exec(conn, sql.c_str(), nullptr, nullptr, nullptr); };
  base::Status out = {};
  if (exec("BEGIN IMMEDIATE") != SQLITE_OK) {
    out = base::Fail(sqlite3_errmsg(conn));
  } else {
    sqlite3_stmt* stmt = nullptr;
    uint32_t previous = 0;
    if (sqlite3_prepare_v2(conn, "PRAGMA user_version", -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW)
      previous = static_cast<uint32_t>(sqlite3_column_int(stmt, 0));
    sqlite3_finalize(stmt);
    uint32_t next = 0;
    while (next == 0 || next == previous) {
      std::array<std::uint8_t, 4> r{};
      base::FillRandom(r);
      next = Big32(r.data());
    }
    if (exec(fmt::format("PRAGMA application_id = {}; PRAGMA user_version = {}", static_cast<int32_t>(previous),
                         static_cast<int32_t>(next))) != SQLITE_OK ||
        exec("COMMIT") != SQLITE_OK) {
      out = base::Fail(sqlite3_errmsg(conn));
      (void)exec("ROLLBACK");
    }
  }
  sqlite3_close_v2(conn);
  return out;
}

}  // namespace corvd::db
