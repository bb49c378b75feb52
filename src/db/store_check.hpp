#pragma once
// Whether the store's file can be read as a database, asked without the store's pools: for the
// commands that explain why the daemon does not start.
#include <string>

#include "base/error.hpp"

namespace corvd::db {

// Reads the file at path as a SQLite database, read-only, without creating or changing it. Ok
// when it reads, and when there is no file (a new store is made there); else SQLite's error
// ("file is not a database").
base::Status CheckStoreReadable(const std::string& path);

// What err (of opening, migrating or reading the store) says is wrong with its file, when it
// says the file is damaged: SQLite's own words ("file is not a database", "database disk image
// is malformed"); "" for any other error.
std::string StoreDamage(const base::Error& err);

}  // namespace corvd::db
