/*
 * Copies single columns of a statement's current row out of SQLite into owned values, and words
 * the errors for NULL and for a wrong column count.
 */
#include "db/scan.hpp"

#include <sqlite3.h>

namespace corvd::db::scan {

bool IsNull(const Statement& st, int col) {
  return sqlite3_column_type(st.Raw(), col) == SQLITE_NULL;
}

int64_t Int(const Statement& st, int col) {
  return sqlite3_column_int64(st.Raw(), col);
}

double Real(const Statement& st, int col) {
  return sqlite3_column_double(st.Raw(), col);
}

std::string Text(const Statement& st, int col) {
  // The text call comes first because it may convert the value to UTF-8; the byte count then
  // matches the converted text and keeps embedded NULs.
  const unsigned char* p = sqlite3_column_text(st.Raw(), col);
  int n = sqlite3_column_bytes(st.Raw(), col);
  return p ? std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(n)) : std::string();
}

Bytes Blob(const Statement& st, int col) {
  const void* p = sqlite3_column_blob(st.Raw(), col);
  int n = sqlite3_column_bytes(st.Raw(), col);
  // SQLite gives a null pointer for a zero-length blob too, so NULL and empty read alike.
  if (!p || n <= 0) return {};
  auto* b = static_cast<const uint8_t*>(p);
  return Bytes(b, b + n);
}

base::Error NullInto(const Statement& st, int col, std::string_view type) {
  return base::Error(
      fmt::format("sql: Scan error on column index {}, name \"{}\": converting NULL to {} is unsupported", col,
                  st.ColumnName(col), type));
}

base::Error ColumnCountMismatch(int have, int want) {
  return base::Error(fmt::format("sql: expected {} destination arguments in Scan, not {}", have, want));
}

}  // namespace corvd::db::scan
