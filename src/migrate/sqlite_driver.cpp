/*
 * Keeps the migration state of a SQLite store in a one-row table and runs scripts against that
 * store. WithInstance is the way to get a driver, so the table exists before the other methods use
 * it. Changes go through a transaction that is committed as the last step; an early return on
 * error leaves it uncommitted.
 */
#include "migrate/sqlite_driver.hpp"

#include <fmt/format.h>

#include <tuple>

#include "db/tx.hpp"
#include "db/typed.hpp"

namespace corvd::migrate {

namespace {
const base::Context kBackground = base::Context::Background();
}

base::Result<SqliteDriver> SqliteDriver::WithInstance(db::Pool& pool) {
  if (auto r = pool.Ping(kBackground); !r) return std::unexpected(r.error());
  // Both statements do nothing when their object exists, so this can run at each start.
  std::string ddl = fmt::format(
      "CREATE TABLE IF NOT EXISTS {0} (version uint64,dirty bool);\n"
      "CREATE UNIQUE INDEX IF NOT EXISTS version_unique ON {0} (version);",
      kMigrationsTable);
  if (auto r = pool.ExecContext(kBackground, ddl); !r) return std::unexpected(r.error());
  // The driver keeps a pointer to the pool, which must therefore outlive it.
  return SqliteDriver(pool);
}

SqliteDriver::State SqliteDriver::Version() const {
  State s;
  auto row = db::typed::One<std::tuple<int64_t, bool>>(
      *pool_, kBackground, fmt::format("SELECT version, dirty FROM {} LIMIT 1", kMigrationsTable));
  if (row) std::tie(s.version, s.dirty) = *row;
  return s;
}

base::Status SqliteDriver::SetVersion(int64_t version, bool dirty) {
  auto tx = pool_->BeginTx(kBackground);
  if (!tx) return std::unexpected(tx.error());
  if (auto r = (*tx)->ExecContext(kBackground, fmt::format("DELETE FROM {}", kMigrationsTable)); !r)
    return std::unexpected(r.error());
  // A clean kNilVersion stores no row, and Version() then returns its defaults, the same state. A
  // dirty one needs the row (-1, true), or the dirty mark would be lost.
  if (version >= 0 || (version == kNilVersion && dirty)) {
    auto r = (*tx)->ExecContext(
        kBackground, fmt::format("INSERT INTO {} (version, dirty) VALUES (?, ?)", kMigrationsTable), version, dirty);
    if (!r) return std::unexpected(r.error());
  }
  return (*tx)->Commit();
}

base::Status SqliteDriver::Run(std::string_view script) {
  auto tx = pool_->BeginTx(kBackground);
  if (!tx) return std::unexpected(tx.error());
  if (auto r = (*tx)->ExecContext(kBackground, script); !r) return std::unexpected(r.error());  // tx rolls back
  return (*tx)->Commit();
}

base::Status SqliteDriver::Apply(int64_t version, std::string_view script) {
  auto tx = pool_->BeginTx(kBackground);
  if (!tx) return std::unexpected(tx.error());
  if (auto r = (*tx)->ExecContext(kBackground, script); !r) return std::unexpected(r.error());  // tx rolls back
  // The old row goes only after the script has succeeded, and in the same transaction, so a failed
  // script leaves the previous version recorded.
  if (auto r = (*tx)->ExecContext(kBackground, fmt::format("DELETE FROM {}", kMigrationsTable)); !r)
    return std::unexpected(r.error());
  auto r = (*tx)->ExecContext(
      kBackground, fmt::format("INSERT INTO {} (version, dirty) VALUES (?, ?)", kMigrationsTable), version, false);
  if (!r) return std::unexpected(r.error());
  return (*tx)->Commit();
}

}  // namespace corvd::migrate
