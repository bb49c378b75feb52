#include "db/store_check.hpp"

#include <sqlite3.h>

#include <filesystem>
#include <system_error>

#include "base/strings.hpp"
#include "db/db.hpp"

namespace corvd::db {

namespace {

constexpr size_t kFindingChars = 200;

// The first line of quick_check's first finding, short enough for one line of a message.
std::string FirstFinding(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (out.size() >= kFindingChars) break;
    out += (c == '\n' || c == '\r') ? ' ' : c;
  }
  return out;
}

}  // namespace

base::Status CheckStoreIntact(const std::string& path) {
  // What is no file (none at all, a folder) has no pages to check; opening it says what is wrong.
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return base::Ok();
  sqlite3* conn = nullptr;
  int rc = sqlite3_open_v2(FileURI(path, true).c_str(), &conn, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr);
  if (rc != SQLITE_OK) {
    base::Status out = base::Fail(conn ? sqlite3_errmsg(conn) : sqlite3_errstr(rc));
    sqlite3_close_v2(conn);
    return out;
  }
  // The last connection to close would otherwise try to fold the log into the file.
  sqlite3_db_config(conn, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  sqlite3_busy_timeout(conn, static_cast<int>(kBusyTimeout.count()));
  std::string finding;
  rc = sqlite3_exec(
      conn, "PRAGMA quick_check(1)",
      [](void* out, int n, char** values, char**) {
        if (n > 0 && values[0]) *static_cast<std::string*>(out) = values[0];
        return 0;
      },
      &finding, nullptr);
  base::Status out = base::Ok();
  if (rc != SQLITE_OK)
    out = base::Fail(sqlite3_errmsg(conn));
  else if (finding != "ok")
    out = base::Fail(std::string(sqlite3_errstr(SQLITE_CORRUPT)) + ": " + FirstFinding(finding));
  sqlite3_close_v2(conn);
  return out;
}

std::string StoreDamage(const base::Error& err) {
  for (int rc : {SQLITE_NOTADB, SQLITE_CORRUPT})
    if (base::Contains(err.Message(), sqlite3_errstr(rc))) return sqlite3_errstr(rc);
  return {};
}

}  // namespace corvd::db
