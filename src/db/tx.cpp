#include "db/tx.hpp"

namespace corvd::db {

namespace {
constexpr std::string_view kTxDone = "sql: transaction has already been committed or rolled back";
}

base::Result<ConnRef> Tx::Acquire(const base::Context& ctx) {
  std::lock_guard lk(mu_);
  if (done_) return base::Fail(std::string(kTxDone));
  if (auto e = ctx.Err()) return std::unexpected(*e);
  return ConnRef(lease_.get());
}

base::Status Tx::Commit() {
  return Finish("COMMIT");
}

base::Status Tx::Rollback() {
  return Finish("ROLLBACK");
}

base::Status Tx::Finish(std::string_view statement) {
  std::lock_guard lk(mu_);
  if (done_) return base::Fail(std::string(kTxDone));
  done_ = true;
  auto r = lease_.get()->Exec(base::Context::Background(), statement);
  // A failed COMMIT leaves the transaction open; the pool rolls it back when the connection
  // returns, so the connection never carries it to its next user.
  lease_.Reset();
  if (!r) return std::unexpected(r.error());
  return {};
}

}  // namespace corvd::db
