#pragma once
// DBTX: what the typed query layer runs on. A pool and a transaction both satisfy it: each
// hands out a connection for the span of one statement (a pool lends one of its own, a
// transaction the one it holds). Rows are read through the typed layer (typed.hpp); ExecContext
// runs statements that return none.
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.hpp"
#include "base/error.hpp"
#include "db/args.hpp"
#include "db/conn.hpp"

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

class DBTX {
 public:
  virtual ~DBTX() = default;
  // A connection for the span of one statement (waits for one while the pool is exhausted).
  virtual base::Result<ConnRef> Acquire(const base::Context& ctx) = 0;

  base::Result<ExecResult> ExecArgs(const base::Context& ctx, std::string_view sql, Args args);

  template <typename... A>
  base::Result<ExecResult> ExecContext(const base::Context& ctx, std::string_view sql, const A&... args) {
    const Arg argv[] = {ToArg(args)..., Arg{}};
    return ExecArgs(ctx, sql, Args(argv, sizeof...(A)));
  }
};

}  // namespace corvd::db
