#include "cmd/corvd/daemon/store.hpp"

#include "base/log.hpp"
#include "migrate/migrate.hpp"

namespace corvd::cmd {

base::Status StoreComponent::Start(const base::Context& ctx) {
  auto opened = db::Open(ctx, path_);
  if (!opened) return base::WrapFail("open database", opened.error());
  db_ = std::move(*opened);
  if (auto st = migrate::RunMigrations(db_->Write()); !st) return base::WrapFail("run migrations", st.error());
  return base::Ok();
}

void StoreComponent::Stop(Deadline) {
  if (!db_ || closed_.exchange(true)) return;
  if (auto st = db_->Close(); !st) base::log::Printf("corvd: close database: {}", st.error().Message());
}

}  // namespace corvd::cmd
