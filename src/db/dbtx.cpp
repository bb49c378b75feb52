#include "db/dbtx.hpp"

#include "db/pool.hpp"

namespace corvd::db {

void ConnLease::Reset() {
  if (conn_ && pool_) pool_->Put(std::move(conn_));
  conn_.reset();
  pool_ = nullptr;
}

bool Rows::Next() {
  onRow_ = false;
  if (closed_ || failed_) return false;
  switch (st_.Next(ctx_)) {
    case Statement::Step::Row:
      onRow_ = true;
      return true;
    case Statement::Step::Done:
      return false;
    case Statement::Step::Error:
      failed_ = true;
      err_ = st_.LastError();
      return false;
  }
  return false;
}

base::Status Rows::Err() const {
  if (failed_) return std::unexpected(err_);
  return {};
}

void Rows::Close() {
  if (closed_) return;
  closed_ = true;
  onRow_ = false;
  st_.Release();
  conn_ = ConnRef(nullptr);
}

base::Result<ExecResult> DBTX::ExecArgs(const base::Context& ctx, std::string_view sql, Args args) {
  auto conn = Acquire(ctx);
  if (!conn) return std::unexpected(conn.error());
  return (*conn)->Exec(ctx, sql, args);
}

base::Result<Rows> DBTX::QueryArgs(const base::Context& ctx, std::string_view sql, Args args) {
  auto conn = Acquire(ctx);
  if (!conn) return std::unexpected(conn.error());
  auto st = (*conn)->Prepare(sql);
  if (!st) return std::unexpected(st.error());
  if (!st->Raw()) return base::Fail("sql: empty statement");
  if (auto b = st->Bind(args); !b) return std::unexpected(b.error());
  return Rows(std::move(*conn), std::move(*st), ctx);
}

base::Result<PreparedStmt> DBTX::PrepareContext(const base::Context& ctx, std::string_view sql) {
  auto conn = Acquire(ctx);
  if (!conn) return std::unexpected(conn.error());
  auto st = (*conn)->Prepare(sql);
  if (!st) return std::unexpected(st.error());
  return PreparedStmt(this, std::string(sql));
}

}  // namespace corvd::db
