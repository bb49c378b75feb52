#pragma once
// Brings a database file up to the consolidated schema carried inside the program.
#include <cstdint>
#include <string_view>

#include "base/embedded_fs.hpp"
#include "base/error.hpp"
#include "db/pool.hpp"

namespace corvd::migrate {

// Applies every embedded migration newer than the recorded version, oldest first, each in one
// transaction with its recorded version, on the given pool (the write pool of a DB). "No change"
// is success. A version marked dirty (by a runner that marked it before running its script) is
// recorded as done when the schema shows its script's work, and otherwise taken for a script that
// was rolled back, which runs again; a failed script leaves the version before it. A store whose
// recorded version is newer than every migration carried here is refused, unwritten.
base::Status RunMigrations(db::Pool& pool);

// The same over another migration folder (folder "migrations" of fs).
base::Status RunMigrationsFrom(db::Pool& pool, const base::EmbeddedFS& fs);

// A database of the earlier, unconsolidated series of migrations (versions 1 to 64) records a
// version from 2 to 64: set it back to 0 (clean) so that the consolidated version 1 and the
// migrations after it are applied over it, keeping the rows it holds. Our own versions (1, and
// 65 onwards) are left alone, as is a database without the bookkeeping table or whose version
// cannot be read.
base::Status resetIfLegacy(db::Pool& pool);

// The newest version among the migrations compiled into the program.
int64_t NewestVersion();

// The migration scripts compiled into the program (folder "migrations").
const base::EmbeddedFS& EmbeddedMigrations();

// The script as applied over a legacy database: each CREATE of a table, index or trigger
// made conditional, so the objects that the old schema already has stay as they are.
std::string LegacyTolerant(std::string_view script);

}  // namespace corvd::migrate
