#pragma once
// Damage as a failing disk leaves it: the root page of one of the store's tables or indexes
// overwritten with garbage, the file's other pages as they were.
#include <cstdlib>
#include <fstream>
#include <string>

#include "support/shell.hpp"

namespace corvd::testing {

// Overwrites the root page of object (a table or an index) in the store file; false when the
// page cannot be found.
inline bool OverwriteRootPage(const std::string& store, const std::string& object) {
  const int root = std::atoi(ShellOutput("sqlite3 -readonly " + store +
                                         " \"SELECT rootpage FROM sqlite_master WHERE name = '" + object + "'\"")
                                 .c_str());
  const int pageSize = std::atoi(ShellOutput("sqlite3 -readonly " + store + " 'PRAGMA page_size'").c_str());
  if (root <= 1 || pageSize <= 0) return false;
  std::fstream f(store, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(static_cast<std::streamoff>(root - 1) * pageSize);
  const std::string garbage(static_cast<size_t>(pageSize), '\x5a');
  f.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
  return static_cast<bool>(f);
}

}  // namespace corvd::testing
