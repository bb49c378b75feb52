#pragma once
// Whether the write-ahead log beside the store belongs to it, judged from the two files' bytes
// before any connection opens them: a log folded into a file it was not written over (another
// store's, or the one a restored backup replaced) mixes two states of the pages and loses both.
//
// A log is the store's when its header is one SQLite writes (its magic, version and checksum),
// its page size is the file's, and what its committed frames say of the file matches it: the
// stamp each opening for writing leaves in the first page (StampStore), or, in a log that never
// wrote the first page, the file's page count. A log not the store's is kept apart under a name of
// its own, never folded in and never deleted.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace corvd::db {

// What the log beside a store is.
struct LogVerdict {
  bool present = false;  // a log with frames that a connection would read
  bool belongs = true;
  std::string why;     // why it does not belong ("" when it does)
  int64_t frames = 0;  // committed frames, those a connection would fold in
};

// Judges the log at log (the store's "-wal") against the store's file at store, from their bytes
// alone. A log that cannot be read is judged not to belong.
LogVerdict JudgeStoreLog(const std::string& store, const std::string& log);

// JudgeStoreLog of the store's own "-wal", unless a process holds the store open: a log in use is
// that process's, and its last frames may be on their way.
LogVerdict CheckStoreLog(const std::string& store);

// When the log beside the store does not belong to it (CheckStoreLog), moves it aside as
// "<store>-wal.foreign-<UTC time>" and says so in one line naming both; "" when there was
// nothing to move. Its index (-shm) is left: the next opening rebuilds it from no log.
base::Result<std::string> KeepForeignLogApart(const std::string& store);

// Leaves a fresh stamp in the store's first page (and the stamp it replaces beside it), so that a
// log written from here on names the file it was written over. Takes no wait: under another
// process's write lock it stamps nothing. Nothing for a store without a file.
base::Status StampStore(const std::string& store);

}  // namespace corvd::db
