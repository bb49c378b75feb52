#pragma once
// Whether the store's file is an intact database, asked without writing it: before the store's
// pools open it for writing (a write connection would fold a damaged file's write-ahead log into
// it and delete the log), and for the commands that explain why the daemon does not start.
#include <string>

#include "base/error.hpp"

namespace corvd::db {

// Reads the file at path as a SQLite database, read-only, and checks its pages (quick_check),
// without creating, changing or checkpointing it or its write-ahead log. Ok when it is intact,
// and when there is no file (a new store is made there, or opening it names the fault); else SQLite's words for what is
// wrong
// ("file is not a database", or "database disk image is malformed" and the first finding).
base::Status CheckStoreIntact(const std::string& path);

// What err (of opening, migrating or reading the store) says is wrong with its file, when it
// says the file is damaged: SQLite's own words ("file is not a database", "database disk image
// is malformed"); "" for any other error.
std::string StoreDamage(const base::Error& err);

}  // namespace corvd::db
