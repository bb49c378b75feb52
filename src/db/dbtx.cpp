/*
 * Returns a leased connection to its pool, and runs ExecArgs on a connection held only until that
 * call returns.
 */
#include "db/dbtx.hpp"

#include "db/pool.hpp"

namespace corvd::db {

void ConnLease::Reset() {
  // A moved-from lease can keep its pool_ but has no conn_, so both are tested.
  if (conn_ && pool_) pool_->Put(std::move(conn_));
  conn_.reset();
  pool_ = nullptr;
}

base::Result<ExecResult> DBTX::ExecArgs(const base::Context& ctx, std::string_view sql, Args args) {
  auto conn = Acquire(ctx);
  if (!conn) return std::unexpected(conn.error());
  return (*conn)->Exec(ctx, sql, args);
}

}  // namespace corvd::db
