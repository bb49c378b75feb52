#pragma once
// The open store: a write pool of exactly one connection and a read-only pool of up to ten,
// both over the same file. Every write of the process goes through the one write connection.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/context.hpp"
#include "base/error.hpp"
#include "db/pool.hpp"
#include "db/store_health.hpp"
#include "db/tx.hpp"

namespace corvd::db {

// Run on every new write connection before its first statement.
inline constexpr std::string_view kWritePragmas =
    "PRAGMA journal_mode = WAL;\n"
    "PRAGMA synchronous = NORMAL;\n"
    "PRAGMA temp_store = MEMORY;\n"
    "PRAGMA mmap_size = 30000000000;\n"
    "PRAGMA busy_timeout = 5000;\n"
    "PRAGMA foreign_keys = ON;";

// How long any connection of the store waits for another connection's lock before it fails
// with "database is locked": writers of other processes, a checkpoint, the recovery of the
// write-ahead log's index that the first connection after an idle spell runs.
inline constexpr std::chrono::milliseconds kBusyTimeout{5000};

struct OpenOptions {
  std::chrono::nanoseconds maxIdleTime = std::chrono::seconds(60);
  int maxReadConns = 10;
  // Read every page before opening (quick_check), not only what the opening itself reads: for
  // a start after one that did not end cleanly, whose last writes may have been cut short.
  bool checkEveryPage = false;
  // The newest schema version this program knows; a store that records a newer one is refused
  // before anything is written (0: not asked).
  int64_t newestSchema = 0;
};

class DB {
 public:
  DB(std::unique_ptr<Pool> read, std::unique_ptr<Pool> write,
     std::shared_ptr<StoreHealth> health = std::make_shared<StoreHealth>(), std::string path = {})
      : read_(std::move(read)), write_(std::move(write)), health_(std::move(health)), path_(std::move(path)) {}
  ~DB() { (void)Close(); }
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  Pool& Read() { return *read_; }
  Pool& Write() { return *write_; }
  // What is known of the file's pages; once damaged, the write pool refuses every write.
  StoreHealth& Health() { return *health_; }
  // The file opened ("" for a store made otherwise).
  const std::string& Path() const { return path_; }

  // Closes the write pool, then the read pool (both, whatever the first gives); the first failure.
  base::Status Close();

 private:
  std::unique_ptr<Pool> read_;
  std::unique_ptr<Pool> write_;
  std::shared_ptr<StoreHealth> health_;
  std::string path_;
};

// Opens the database file at path, creating its folder (0700) and the file as needed. A store
// marked refused (store_mark.hpp) is not opened. A write-ahead log beside it that is not its own
// is kept apart first (store_log.hpp). A file that is there is then checked read-only, to the
// depth the options ask (CheckStoreOpens or CheckStoreIntact): a damaged one is left as it is,
// marked for every later opening, and its damage is the error. A store newer than the options'
// newest schema, and a file this user cannot write, are named with the way out, before anything
// is written. Damage met later by any connection marks the store too.
base::Result<std::unique_ptr<DB>> Open(const base::Context& ctx, const std::string& path, OpenOptions options = {});

// The SQLite URI for a file path: "file:" and the path, with the characters that a URI would
// read as syntax escaped.
std::string FileURI(const std::string& path, bool readOnly);

// Close's rule, apart for testing: close both in order, report the first failure wrapped.
base::Status CloseInOrder(const std::function<base::Status()>& closeWrite,
                          const std::function<base::Status()>& closeRead);

}  // namespace corvd::db
