#include "db/takes_writes.hpp"

#include <sqlite3.h>

#include <chrono>
#include <map>
#include <mutex>

#include "db/pool.hpp"

namespace corvd::db {
namespace {

// A connection held longer than this by another writer of the process counts as "not now":
// the asker tries again later rather than queueing behind it.
constexpr auto kConnWait = std::chrono::milliseconds(200);

// The busy waits set apart from a pool's own (SetBusyWait), by pool.
std::mutex waitsMu;
std::map<const Pool*, std::chrono::milliseconds> waits;

std::chrono::milliseconds BusyWaitOf(const Pool& pool) {
  std::lock_guard lk(waitsMu);
  auto it = waits.find(&pool);
  return it == waits.end() ? pool.Options().busyTimeout : it->second;
}

}  // namespace

void SetBusyWait(const base::Context& ctx, Pool& write, std::chrono::milliseconds wait) {
  {
    std::lock_guard lk(waitsMu);
    if (wait.count() < 0)
      waits.erase(&write);
    else
      waits[&write] = wait;
  }
  auto lease = write.Lease(ctx);
  if (lease) sqlite3_busy_timeout(lease->get()->Handle(), static_cast<int>(BusyWaitOf(write).count()));
}

bool TakesWritesNow(const base::Context& ctx, Pool& write) {
  auto [wait, release] = base::WithTimeout(ctx, kConnWait);
  auto lease = write.Lease(wait);
  release();
  if (!lease) return false;
  sqlite3* h = lease->get()->Handle();
  sqlite3_busy_timeout(h, 0);
  const bool took = sqlite3_exec(h, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
  if (took) (void)sqlite3_exec(h, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_busy_timeout(h, static_cast<int>(BusyWaitOf(write).count()));
  return took;
}

}  // namespace corvd::db
