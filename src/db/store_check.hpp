#pragma once
// Whether the store's file is a database that can be opened, asked without writing it or its
// write-ahead log. Two depths: what an opening reads (the file's form, its header and its schema;
// a cost that does not grow with the store), and every page (a cost that does).
#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"

namespace corvd::db {

// The file beside the store that says a daemon has it open; left behind by a run that did not
// stop cleanly, it makes the next start read every page before writing.
inline constexpr std::string_view kRunningMarker = "corvd.running";

// What the next start of the daemon would find wrong with the store at path: every page when the
// last run left its marker, else what the opening reads.
base::Status CheckStoreAsStartWould(const std::string& path);

// The file's form, from its first hundred bytes and its neighbours, without SQLite: a folder or
// other non-file in the store's place, a header that no database has, and an empty (or missing)
// file beside a write-ahead log that holds pages (the log then holds the only copy of the store).
// Ok when there is no file and no log (a new store is made there).
base::Status CheckStoreFile(const std::string& path);

// CheckStoreFile, then what every opening reads: the schema, through a read-only connection that
// never folds the log into the file.
base::Status CheckStoreOpens(const std::string& path);

// CheckStoreOpens, then every page (quick_check), read-only. The context's end stops the check,
// which then fails with the context's error. Ok when it is intact and when there is no file.
base::Status CheckStoreIntact(const std::string& path, const base::Context& ctx = base::Context::Background());

// What err (of opening, migrating or reading the store) says is wrong with its file, when it
// says the file is damaged: SQLite's own words ("file is not a database", "database disk image
// is malformed") or the form found ("it is a folder, not a database file", ...); "" for any other
// error.
std::string StoreDamage(const base::Error& err);

// How the store at path can be made writable again, when this user cannot write it (its data
// folder, the file or its log belong to another user, or are read-only); ok when it can be
// written or is not there.
base::Status CheckStoreWritable(const std::string& path);

// A store whose recorded schema version is newer than newest (the newest this program knows),
// named with both versions and the way out, read without writing; ok for any other store, also
// one without a version.
base::Status CheckStoreNotNewer(const std::string& path, int64_t newest);

// The way out of a damaged store, as one line of shell: "mv <path> <path>.damaged", and the same
// for its -wal and -shm files and its mark (".refused") when they are there (a log left beside a
// new store would be read into it).
std::string MoveStoreAsideCommand(const std::string& path);

}  // namespace corvd::db
