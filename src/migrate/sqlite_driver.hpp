#pragma once
// The bookkeeping of applied migrations in the table schema_migrations (one row: the version
// last applied and whether it was left dirty), and the running of one migration script.
#include <cstdint>
#include <string_view>

#include "base/error.hpp"
#include "db/pool.hpp"

namespace corvd::migrate {

inline constexpr std::string_view kMigrationsTable = "schema_migrations";
// No migration applied yet.
inline constexpr int64_t kNilVersion = -1;

class SqliteDriver {
 public:
  struct State {
    int64_t version = kNilVersion;
    bool dirty = false;
  };

  // Creates the bookkeeping table and its unique index when they are missing.
  static base::Result<SqliteDriver> WithInstance(db::Pool& pool);

  // The recorded state; an unreadable or empty table counts as no version.
  State Version() const;
  // Replaces the recorded row in one transaction (no row for kNilVersion when clean).
  base::Status SetVersion(int64_t version, bool dirty);
  // Runs a whole script in one transaction; on failure nothing of it remains.
  base::Status Run(std::string_view script);
  // Runs a whole script and records version (clean) in the same transaction: both or neither.
  base::Status Apply(int64_t version, std::string_view script);

 private:
  explicit SqliteDriver(db::Pool& pool) : pool_(&pool) {}
  db::Pool* pool_;
};

}  // namespace corvd::migrate
