#pragma once
// One SQLite connection with its cache of prepared statements, keyed by statement text.
// A connection is used by one holder at a time (a pool lease or a transaction); SQLite itself
// is opened in serialized mode, so a transaction shared by two tasks stays memory-safe.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/context.hpp"
#include "base/error.hpp"
#include "db/args.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace corvd::db {

class Conn;

// The text of the store's no-rows error, as callers of this system know it.
inline constexpr std::string_view kNoRowsMessage = "sql: no rows in result set";
base::Error NoRowsError();
// True for the store's no-rows error.
inline bool IsNoRows(const base::Error& e) {
  return e.Is(base::ErrorKind::NotFound);
}

struct ExecResult {
  int64_t rowsAffected = 0;
  int64_t lastInsertId = 0;
};

// A prepared statement on loan from its connection. Destroying it resets the statement and
// returns it to the connection's cache (or finalizes it when it was prepared outside the cache).
class Statement {
 public:
  enum class Step { Row, Done, Error };

  Statement() = default;
  // inUse is the cache entry's flag, or null for a statement prepared outside the cache.
  Statement(Conn* conn, sqlite3_stmt* stmt, bool* inUse) : conn_(conn), stmt_(stmt), inUse_(inUse) {}
  Statement(Statement&& o) noexcept { *this = std::move(o); }
  Statement& operator=(Statement&& o) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement() { Release(); }

  sqlite3_stmt* Raw() const { return stmt_; }
  Conn* Connection() const { return conn_; }
  int ColumnCount() const;
  std::string_view ColumnName(int i) const;
  // True when the statement makes no change to the database (a SELECT, most pragmas).
  bool ReadOnly() const;

  // Binds args to the placeholders in order; too few or too many is an error.
  base::Status Bind(Args args);
  // Steps once. On Error, the error is in LastError(). The context can interrupt a long step.
  Step Next(const base::Context& ctx);
  const base::Error& LastError() const { return err_; }

  void Release();

 private:
  Conn* conn_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  bool* inUse_ = nullptr;
  base::Error err_;
};

class Conn {
 public:
  using Clock = std::chrono::steady_clock;

  // Opens uri ("file:..." with optional "?mode=ro"); the file is created when the mode allows.
  static base::Result<std::unique_ptr<Conn>> Open(const std::string& uri);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  sqlite3* Handle() const { return db_; }

  // Runs every statement of the text, binding args across them in order.
  base::Result<ExecResult> Exec(const base::Context& ctx, std::string_view sql, Args args = {});
  // Prepares the first statement of the text, from the cache when it was prepared before.
  base::Result<Statement> Prepare(std::string_view sql);

  // Finalizes the cached statements and closes the connection.
  base::Status Close();

  // The error of the last failed call on this connection, as SQLite words it.
  base::Error ErrorFor(int rc) const;

  Clock::time_point lastUsed{};
  // Told SQLite's words whenever a call on this connection meets a damaged file.
  std::function<void(const std::string&)> onDamage;

 private:
  explicit Conn(sqlite3* db) : db_(db) {}
  friend class Statement;
  // Prepares the first statement; rest is the text after it when more statements follow.
  base::Result<Statement> PrepareFirst(std::string_view sql, std::string_view& rest);

  struct Cached {
    sqlite3_stmt* stmt = nullptr;
    bool inUse = false;
  };
  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  sqlite3* db_ = nullptr;
  std::mutex mu_;  // guards cache_
  std::unordered_map<std::string, Cached, TextHash, std::equal_to<>> cache_;
};

}  // namespace corvd::db
