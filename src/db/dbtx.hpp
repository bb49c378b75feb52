#pragma once
// DBTX: what the typed query layer runs on. A pool and a transaction both satisfy it: each
// hands out a connection for the span of one statement (a pool lends one of its own, a
// transaction the one it holds). ExecContext / QueryContext / QueryRowContext / PrepareContext
// serve the statements that packages write themselves.
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.hpp"
#include "base/error.hpp"
#include "db/args.hpp"
#include "db/conn.hpp"
#include "db/scan.hpp"

namespace corvd::db {

class Pool;

// A connection on loan from a pool; destroying it gives the connection back.
class ConnLease {
 public:
  ConnLease() = default;
  ConnLease(Pool* pool, std::unique_ptr<Conn> conn) : pool_(pool), conn_(std::move(conn)) {}
  ConnLease(ConnLease&& o) noexcept = default;
  ConnLease& operator=(ConnLease&& o) noexcept {
    if (this != &o) {
      Reset();
      pool_ = std::exchange(o.pool_, nullptr);
      conn_ = std::move(o.conn_);
    }
    return *this;
  }
  ~ConnLease() { Reset(); }
  Conn* get() const { return conn_.get(); }
  explicit operator bool() const { return conn_ != nullptr; }
  void Reset();

 private:
  Pool* pool_ = nullptr;
  std::unique_ptr<Conn> conn_;
};

// A connection for one statement: owned (a pool's lease) or borrowed (a transaction's).
class ConnRef {
 public:
  explicit ConnRef(Conn* borrowed) : conn_(borrowed) {}
  explicit ConnRef(ConnLease lease) : lease_(std::move(lease)), conn_(lease_.get()) {}
  ConnRef(ConnRef&& o) noexcept : lease_(std::move(o.lease_)), conn_(std::exchange(o.conn_, nullptr)) {}
  ConnRef& operator=(ConnRef&& o) noexcept {
    lease_ = std::move(o.lease_);
    conn_ = std::exchange(o.conn_, nullptr);
    return *this;
  }
  Conn* operator->() const { return conn_; }
  Conn& operator*() const { return *conn_; }

 private:
  ConnLease lease_;
  Conn* conn_ = nullptr;
};

// A cursor over a statement's rows; it keeps its connection until closed or destroyed.
class Rows {
 public:
  Rows(ConnRef conn, Statement st, base::Context ctx)
      : conn_(std::move(conn)), st_(std::move(st)), ctx_(std::move(ctx)) {}
  Rows(Rows&&) noexcept = default;
  Rows& operator=(Rows&& o) noexcept {
    if (this != &o) {
      Close();  // the statement goes back before its connection does
      conn_ = std::move(o.conn_);
      st_ = std::move(o.st_);
      ctx_ = std::move(o.ctx_);
      err_ = std::move(o.err_);
      failed_ = o.failed_;
      onRow_ = o.onRow_;
      closed_ = std::exchange(o.closed_, true);
    }
    return *this;
  }
  ~Rows() { Close(); }

  // Moves to the next row; false at the end or on an error (see Err).
  bool Next();
  // The error that ended the iteration, if any.
  base::Status Err() const;
  // Reads the current row: one output per column, or one described row struct.
  template <typename... T>
  base::Status Scan(T&... out) {
    if (!onRow_) return base::Fail("sql: Scan called without calling Next");
    if constexpr (sizeof...(T) == 1) {
      return ScanRow(st_, out...);
    } else {
      if (st_.ColumnCount() != static_cast<int>(sizeof...(T)))
        return std::unexpected(scan::ColumnCountMismatch(st_.ColumnCount(), static_cast<int>(sizeof...(T))));
      base::Status status;
      int col = 0;
      ((status = status ? scan::Read(st_, col, out) : status, ++col), ...);
      return status;
    }
  }
  const Statement& Current() const { return st_; }
  void Close();

 private:
  ConnRef conn_;
  Statement st_;
  base::Context ctx_;
  base::Error err_;
  bool failed_ = false;
  bool onRow_ = false;
  bool closed_ = false;
};

// The first row of a query, whose error shows when it is scanned (the no-rows error when
// the query gave none).
class Row {
 public:
  explicit Row(base::Result<Rows> rows) : rows_(std::move(rows)) {}
  template <typename... T>
  base::Status Scan(T&... out) {
    if (!rows_) return std::unexpected(rows_.error());
    if (!rows_->Next()) {
      if (auto e = rows_->Err(); !e) return e;
      return std::unexpected(NoRowsError());
    }
    auto st = rows_->Scan(out...);
    rows_->Close();
    return st;
  }

 private:
  base::Result<Rows> rows_;
};

class PreparedStmt;

class DBTX {
 public:
  virtual ~DBTX() = default;
  // A connection for the span of one statement (waits for one while the pool is exhausted).
  virtual base::Result<ConnRef> Acquire(const base::Context& ctx) = 0;

  base::Result<ExecResult> ExecArgs(const base::Context& ctx, std::string_view sql, Args args);
  base::Result<Rows> QueryArgs(const base::Context& ctx, std::string_view sql, Args args);

  template <typename... A>
  base::Result<ExecResult> ExecContext(const base::Context& ctx, std::string_view sql, const A&... args) {
    const Arg argv[] = {ToArg(args)..., Arg{}};
    return ExecArgs(ctx, sql, Args(argv, sizeof...(A)));
  }
  template <typename... A>
  base::Result<Rows> QueryContext(const base::Context& ctx, std::string_view sql, const A&... args) {
    const Arg argv[] = {ToArg(args)..., Arg{}};
    return QueryArgs(ctx, sql, Args(argv, sizeof...(A)));
  }
  template <typename... A>
  Row QueryRowContext(const base::Context& ctx, std::string_view sql, const A&... args) {
    return Row(QueryContext(ctx, sql, args...));
  }
  // Checks the statement once; the returned handle runs it through this DBTX, whose
  // connections keep it prepared.
  base::Result<PreparedStmt> PrepareContext(const base::Context& ctx, std::string_view sql);
};

class PreparedStmt {
 public:
  PreparedStmt(DBTX* db, std::string sql) : db_(db), sql_(std::move(sql)) {}
  const std::string& Text() const { return sql_; }
  template <typename... A>
  base::Result<ExecResult> ExecContext(const base::Context& ctx, const A&... args) {
    return db_->ExecContext(ctx, sql_, args...);
  }
  template <typename... A>
  base::Result<Rows> QueryContext(const base::Context& ctx, const A&... args) {
    return db_->QueryContext(ctx, sql_, args...);
  }
  template <typename... A>
  Row QueryRowContext(const base::Context& ctx, const A&... args) {
    return db_->QueryRowContext(ctx, sql_, args...);
  }

 private:
  DBTX* db_;
  std::string sql_;
};

}  // namespace corvd::db
