#pragma once
// Another process's writer: a connection of the test's own holding the store's write lock
// (BEGIN IMMEDIATE) until Release, as a backup tool or a database browser does.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>

namespace corvd::testing {

class OutsideLock {
 public:
  explicit OutsideLock(const std::string& path) {
    EXPECT_EQ(sqlite3_open(path.c_str(), &db_), SQLITE_OK);
    held_ = sqlite3_exec(db_, "PRAGMA busy_timeout = 10000; BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
    EXPECT_TRUE(held_) << sqlite3_errmsg(db_);
  }
  ~OutsideLock() {
    Release();
    sqlite3_close(db_);
  }
  OutsideLock(const OutsideLock&) = delete;
  OutsideLock& operator=(const OutsideLock&) = delete;
  void Release() {
    if (held_) (void)sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
    held_ = false;
  }

 private:
  sqlite3* db_ = nullptr;
  bool held_ = false;
};

}  // namespace corvd::testing
