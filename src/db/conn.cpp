/*
 * Runs SQL text on one SQLite handle and turns result codes into the store's errors. Exec walks a
 * text statement by statement: PrepareFirst supplies each one, from the cache or newly compiled,
 * then Bind fills it and Next steps it to the end. A loaned statement and its cache entry share
 * the inUse flag: PrepareFirst raises it under mu_ and Release lowers it under mu_, so a Statement
 * has to be released while its Conn still exists. Failed SQLite calls go through ErrorFor, which
 * also reports damage; Open, with no Conn yet, builds its own error.
 */
#include "db/conn.hpp"

#include <sqlite3.h>

#include <cctype>

namespace corvd::db {

using base::Error;
using base::ErrorKind;

Error NoRowsError() {
  return Error(std::string(kNoRowsMessage), ErrorKind::NotFound);
}

namespace {

// The two constraint codes are matched whole, before the mask drops their detail:
// SQLITE_CONSTRAINT_UNIQUE is 2067, and 2067 & 0xff is 19, plain SQLITE_CONSTRAINT, which would
// give InvalidArgument instead of AlreadyExists.
ErrorKind KindOf(int rc) {
  switch (rc) {
    case SQLITE_CONSTRAINT_UNIQUE:
    case SQLITE_CONSTRAINT_PRIMARYKEY:
      return ErrorKind::AlreadyExists;
    default:
      break;
  }
  switch (rc & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return ErrorKind::Busy;
    case SQLITE_CONSTRAINT:
    case SQLITE_MISMATCH:
    case SQLITE_RANGE:
      return ErrorKind::InvalidArgument;
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_AUTH:
      return ErrorKind::PermissionDenied;
    case SQLITE_CANTOPEN:
      return ErrorKind::Unavailable;
    default:
      return ErrorKind::Unknown;
  }
}

// A trailing comment is not blank, so a text such as "SELECT 1; -- x" counts as having more to
// prepare.
bool IsBlank(std::string_view s) {
  for (char c : s)
    if (!std::isspace(static_cast<unsigned char>(c))) return false;
  return true;
}

// Lets a cancelled context interrupt a running step: SQLite calls this every 1000 VM steps.
int ProgressCheck(void* ctx) {
  return static_cast<const base::Context*>(ctx)->Done() ? 1 : 0;
}

}  // namespace

// ---- Statement ----

Statement& Statement::operator=(Statement&& o) noexcept {
  if (this != &o) {
    // Gives back the statement held so far before its pointers are overwritten; the source is then
    // emptied so that only one object returns the loan.
    Release();
    conn_ = o.conn_;
    stmt_ = o.stmt_;
    inUse_ = o.inUse_;
    err_ = std::move(o.err_);
    o.conn_ = nullptr;
    o.stmt_ = nullptr;
    o.inUse_ = nullptr;
  }
  return *this;
}

int Statement::ColumnCount() const {
  return stmt_ ? sqlite3_column_count(stmt_) : 0;
}

bool Statement::ReadOnly() const {
  // A text of only comments has no statement and so changes nothing.
  return stmt_ == nullptr || sqlite3_stmt_readonly(stmt_) != 0;
}

std::string_view Statement::ColumnName(int i) const {
  const char* n = stmt_ ? sqlite3_column_name(stmt_, i) : nullptr;
  return n ? std::string_view(n) : std::string_view();
}

base::Status Statement::Bind(Args args) {
  int want = sqlite3_bind_parameter_count(stmt_);
  if (static_cast<size_t>(want) != args.size())
    return base::Failf("sql: expected {} arguments, got {}", want, args.size());
  // SQLite numbers placeholders from 1 and args from 0, hence i + 1. SQLITE_TRANSIENT makes SQLite
  // copy the bytes, so the views need to live only until this call returns.
  for (int i = 0; i < want; ++i) {
    const Arg& a = args[static_cast<size_t>(i)];
    int rc = SQLITE_OK;
    switch (a.kind) {
      case Arg::Kind::Null:
        rc = sqlite3_bind_null(stmt_, i + 1);
        break;
      case Arg::Kind::Int:
        rc = sqlite3_bind_int64(stmt_, i + 1, a.i);
        break;
      case Arg::Kind::Real:
        rc = sqlite3_bind_double(stmt_, i + 1, a.d);
        break;
      case Arg::Kind::Text:
        rc = sqlite3_bind_text64(stmt_, i + 1, a.s.data(), a.s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        break;
      case Arg::Kind::Blob:
        // A zero-length blob needs a non-null pointer, or SQLite binds NULL.
        rc = sqlite3_bind_blob64(stmt_, i + 1, a.s.empty() ? "" : a.s.data(), a.s.size(), SQLITE_TRANSIENT);
        break;
    }
    if (rc != SQLITE_OK) return std::unexpected(conn_->ErrorFor(rc));
  }
  return {};
}

Statement::Step Statement::Next(const base::Context& ctx) {
  if (auto e = ctx.Err()) {
    err_ = *e;
    return Step::Error;
  }
  sqlite3* db = conn_->Handle();
  sqlite3_progress_handler(db, 1000, &ProgressCheck, const_cast<base::Context*>(&ctx));
  int rc = sqlite3_step(stmt_);
  // The handler holds a pointer to ctx, which may be gone after this call, so it is removed on
  // every outcome of the step.
  sqlite3_progress_handler(db, 0, nullptr, nullptr);
  if (rc == SQLITE_ROW) return Step::Row;
  if (rc == SQLITE_DONE) return Step::Done;
  // An interrupt caused by the context is reported as the context's own error, not as SQLite's
  // "interrupted".
  if ((rc & 0xff) == SQLITE_INTERRUPT && ctx.Done())
    err_ = *ctx.Err();
  else
    err_ = conn_->ErrorFor(rc);
  return Step::Error;
}

void Statement::Release() {
  if (!stmt_) return;
  // Reset and clear come before the flag is lowered, because from then on another Prepare may take
  // the statement. Reset alone keeps the old bindings, and SQLite's copies of their bytes with
  // them.
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  if (inUse_) {
    std::lock_guard lk(conn_->mu_);
    *inUse_ = false;
  } else {
    sqlite3_finalize(stmt_);
  }
  stmt_ = nullptr;
  inUse_ = nullptr;
  conn_ = nullptr;
}

// ---- Conn ----

base::Result<std::unique_ptr<Conn>> Conn::Open(const std::string& uri) {
  // SQLite's memory statistics take one process-wide lock on every allocation, which
  // serialises the read pool's connections; nothing here reads them.
  static const bool configured = [] {
    // SQLite accepts this setting only before it is initialized, so it runs once, ahead of the
    // first open.
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    return true;
  }();
  (void)configured;
  sqlite3* db = nullptr;
  // Read-write and create are the widest access; a "mode=ro" in the URI narrows it for that
  // connection.
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_FULLMUTEX;
  int rc = sqlite3_open_v2(uri.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite usually hands back a handle even when opening fails. Its message is copied before the
    // close below frees it.
    Error err(db ? sqlite3_errmsg(db) : sqlite3_errstr(rc), KindOf(rc));
    sqlite3_close(db);
    return std::unexpected(err);
  }
  // Without extended codes a duplicate key would arrive as plain SQLITE_CONSTRAINT and KindOf
  // could not tell it apart.
  sqlite3_extended_result_codes(db, 1);
  return std::unique_ptr<Conn>(new Conn(db));
}

Conn::~Conn() {
  if (db_) {
    for (auto& [text, c] : cache_) sqlite3_finalize(c.stmt);
    sqlite3_close_v2(db_);
  }
}

Error Conn::ErrorFor(int rc) const {
  const char* msg = db_ ? sqlite3_errmsg(db_) : nullptr;
  // errmsg describes the most recent failure; fall back to the code's text when it does not.
  if (!msg || (sqlite3_errcode(db_) & 0xff) != (rc & 0xff)) msg = sqlite3_errstr(rc);
  // The callback must not use this connection: msg can point into SQLite's own buffer, which
  // another call may overwrite, and it is read again below.
  if (onDamage && ((rc & 0xff) == SQLITE_CORRUPT || (rc & 0xff) == SQLITE_NOTADB)) onDamage(msg);
  return Error(msg, KindOf(rc));
}

base::Result<Statement> Conn::Prepare(std::string_view sql) {
  std::string_view rest;
  return PrepareFirst(sql, rest);
}

base::Result<Statement> Conn::PrepareFirst(std::string_view sql, std::string_view& rest) {
  rest = {};
  {
    std::lock_guard lk(mu_);
    if (auto it = cache_.find(sql); it != cache_.end() && !it->second.inUse) {
      it->second.inUse = true;
      // The entry's address stays valid as the map grows, since unordered_map does not move its
      // elements on a rehash.
      return Statement(this, it->second.stmt, &it->second.inUse);
    }
  }
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt, &tail);
  if (rc != SQLITE_OK) return std::unexpected(ErrorFor(rc));
  if (!stmt) return Statement(this, nullptr, nullptr);  // only comments or blanks
  // The tail points into the caller's text: for "BEGIN;COMMIT" it is 6 characters in, and the
  // remaining 6, "COMMIT", become rest.
  rest = std::string_view(tail, static_cast<size_t>(sql.data() + sql.size() - tail));
  // A cache hit always reports an empty rest, so caching such a text would lose the statements
  // after its first.
  if (!IsBlank(rest)) return Statement(this, stmt, nullptr);  // several statements: not cached
  rest = {};
  std::lock_guard lk(mu_);
  auto [it, inserted] = cache_.try_emplace(std::string(sql));
  // This second copy has no flag, so Release finalizes it.
  if (!inserted) return Statement(this, stmt, nullptr);  // the cached one is on loan
  it->second.stmt = stmt;
  it->second.inUse = true;
  return Statement(this, stmt, &it->second.inUse);
}

base::Result<ExecResult> Conn::Exec(const base::Context& ctx, std::string_view sql, Args args) {
  ExecResult res;
  size_t used = 0;
  std::string_view rest = sql;
  for (;;) {
    std::string_view next;
    auto st = PrepareFirst(rest, next);
    if (!st) return std::unexpected(st.error());
    if (!st->Raw()) break;
    int n = sqlite3_bind_parameter_count(st->Raw());
    // Each statement takes the next slice of args: with 2 and then 1 placeholders, three arguments
    // split into subspan(0, 2) and subspan(2, 1). An error here or later leaves the changes of
    // earlier statements to the surrounding transaction, if there is one.
    if (used + static_cast<size_t>(n) > args.size())
      return base::Failf("sql: expected {} arguments, got {}", used + static_cast<size_t>(n), args.size());
    if (auto b = st->Bind(args.subspan(used, static_cast<size_t>(n))); !b) return std::unexpected(b.error());
    used += static_cast<size_t>(n);
    for (;;) {
      auto step = st->Next(ctx);
      if (step == Statement::Step::Done) break;
      if (step == Statement::Step::Error) return std::unexpected(st->LastError());
    }
    // Overwritten on each round, so the caller gets the values read after the last statement, not
    // a sum.
    res.rowsAffected = sqlite3_changes64(db_);
    res.lastInsertId = sqlite3_last_insert_rowid(db_);
    // Move on to the next statement of a multi-statement text.
    if (next.empty()) break;
    rest = next;
  }
  if (used != args.size()) return base::Failf("sql: expected {} arguments, got {}", used, args.size());
  return res;
}

base::Status Conn::Close() {
  if (!db_) return {};
  {
    std::lock_guard lk(mu_);
    for (auto& [text, c] : cache_) sqlite3_finalize(c.stmt);
    cache_.clear();
  }
  // Fails with SQLITE_BUSY while a statement prepared outside the cache is still open.
  int rc = sqlite3_close(db_);
  if (rc != SQLITE_OK) {
    Error err = ErrorFor(rc);
    sqlite3_close_v2(db_);  // closes once the last statement is finalized
    db_ = nullptr;
    return std::unexpected(err);
  }
  db_ = nullptr;
  return {};
}

}  // namespace corvd::db
