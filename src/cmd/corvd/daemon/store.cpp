#include "cmd/corvd/daemon/store.hpp"

#include <cstdlib>

#include "base/log.hpp"
#include "migrate/migrate.hpp"

namespace corvd::cmd {

namespace {

// CORVD_STORE_IDLE_CLOSE: seconds a connection of the store may stay idle before it is closed;
// anything but a positive number keeps the store's own time.
db::OpenOptions StoreOptions() {
  db::OpenOptions o;
  const char* v = std::getenv("CORVD_STORE_IDLE_CLOSE");
  if (v == nullptr || *v == '\0') return o;
  char* end = nullptr;
  long secs = std::strtol(v, &end, 10);
  if (*end == '\0' && secs > 0 && secs <= 3600) o.maxIdleTime = std::chrono::seconds(secs);
  return o;
}

}  // namespace

base::Status StoreComponent::Start(const base::Context& ctx) {
  auto opened = db::Open(ctx, path_, StoreOptions());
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
