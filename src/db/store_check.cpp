#include "db/store_check.hpp"

#include <sqlite3.h>

#include <filesystem>
#include <system_error>

#include "base/strings.hpp"

namespace corvd::db {

base::Status CheckStoreReadable(const std::string& path) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return base::Ok();
  sqlite3* conn = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &conn, SQLITE_OPEN_READONLY, nullptr);
  base::Status out = base::Ok();
  if (rc == SQLITE_OK) {
    // The schema's pages are read: a file that is no database fails here.
    rc = sqlite3_exec(conn, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr);
  }
  if (rc != SQLITE_OK) out = base::Fail(conn ? sqlite3_errmsg(conn) : sqlite3_errstr(rc));
  sqlite3_close_v2(conn);
  return out;
}

std::string StoreDamage(const base::Error& err) {
  for (int rc : {SQLITE_NOTADB, SQLITE_CORRUPT})
    if (base::Contains(err.Message(), sqlite3_errstr(rc))) return sqlite3_errstr(rc);
  return {};
}

}  // namespace corvd::db
