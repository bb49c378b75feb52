#include "migrate/migrate.hpp"

#include <fmt/format.h>

#include "db/typed.hpp"
#include "migrate/script_effects.hpp"
#include "migrate/source.hpp"
#include "migrate/sqlite_driver.hpp"

namespace corvd::embedded {
const corvd::base::EmbeddedFS& migrate_files();
}

namespace corvd::migrate {

namespace {

const base::Context kBackground = base::Context::Background();

// The recorded version that the legacy reset leaves: no migration carries it.
constexpr int64_t kLegacyVersion = 0;
// The earlier series numbered its migrations 1 to 64; ours are 1 (the consolidated schema) and
// then 65 onwards, so a recorded version of 2 to 64 can only come from that series.
constexpr int64_t kLastLegacyVersion = 64;

// The runner's "up": every migration newer than the recorded version, oldest first, each one
// step: its script and its version commit together, so a kill at any moment leaves either the
// version before it or the version after it.
base::Status Up(const Source& source, SqliteDriver& driver, db::Pool& pool) {
  auto state = driver.Version();
  const int64_t newest =
      source.Migrations().empty() ? kNilVersion : static_cast<int64_t>(source.Migrations().rbegin()->first);
  // A store a newer program brought further is left as it is: its schema is not ours to change.
  if (state.version > newest && state.version > kLastLegacyVersion)
    return base::Failf(
        "the store holds schema version {}, newer than this corvd (it knows versions up to {}): a newer corvd "
        "wrote it; nothing was written to it",
        state.version, newest);
  if (state.dirty) {
    // Only a runner that marked a version before running its script in a transaction of its own
    // leaves a dirty mark, and the mark says nothing of how the script ended. A schema that shows
    // the script's work says it committed: the version is recorded as done. Otherwise the script
    // was cut short and rolled back: the version before it is what the store holds, and the
    // script runs again.
    if (!source.Has(static_cast<uint64_t>(state.version)))
      return base::Failf("Dirty database version {}. Fix and force version.", state.version);
    const Migration& dirty = source.Migrations().at(static_cast<uint64_t>(state.version));
    auto shows = SchemaShows(pool, ScriptEffects(dirty.up));
    if (!shows) return base::Failf("read the schema of dirty version {}: {}", state.version, shows.error().Message());
    if (*shows) {
      if (auto r = driver.SetVersion(state.version, false); !r)
        return base::Failf("record dirty version {} as done: {}", state.version, r.error().Message());
    } else {
      int64_t before = kNilVersion;
      for (const auto& [version, m] : source.Migrations())
        if (static_cast<int64_t>(version) < state.version) before = static_cast<int64_t>(version);
      state.version = before;
    }
  }

  bool legacy = false;
  if (state.version != kNilVersion && !source.Has(static_cast<uint64_t>(state.version))) {
    if (state.version != kLegacyVersion) return base::Failf("no migration found for version {}", state.version);
    legacy = true;
  }

  for (const auto& [version, m] : source.Migrations()) {
    if (state.version != kNilVersion && static_cast<int64_t>(version) <= state.version) continue;
    if (!m.hasUp) continue;
    std::string tolerant;
    std::string_view script = m.up;
    if (legacy) {
      tolerant = LegacyTolerant(m.up);
      script = tolerant;
    }
    if (auto r = driver.Apply(static_cast<int64_t>(version), script); !r)
      return base::Failf("migration {}/u {} failed: {}", version, m.identifier, r.error().Message());
  }
  return {};  // also when nothing was newer ("no change")
}

bool StartsWithWord(std::string_view line, std::string_view word) {
  return line.starts_with(word);
}

}  // namespace

const base::EmbeddedFS& EmbeddedMigrations() {
  return embedded::migrate_files();
}

std::string LegacyTolerant(std::string_view script) {
  static constexpr std::string_view kKinds[] = {"CREATE TABLE ", "CREATE VIRTUAL TABLE ", "CREATE INDEX ",
                                                "CREATE UNIQUE INDEX ", "CREATE TRIGGER "};
  std::string out;
  out.reserve(script.size() + 1024);
  size_t pos = 0;
  while (pos < script.size()) {
    size_t eol = script.find('\n', pos);
    size_t end = eol == std::string_view::npos ? script.size() : eol + 1;
    std::string_view line = script.substr(pos, end - pos);
    bool done = false;
    for (auto kind : kKinds) {
      if (StartsWithWord(line, kind) && !line.substr(kind.size()).starts_with("IF NOT EXISTS ")) {
        out += kind;
        out += "IF NOT EXISTS ";
        out += line.substr(kind.size());
        done = true;
        break;
      }
    }
    if (!done) out += line;
    pos = end;
  }
  return out;
}

base::Status resetIfLegacy(db::Pool& pool) {
  auto tables = db::typed::One<int64_t>(
      pool, kBackground, "SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name='schema_migrations'");
  if (!tables || *tables == 0) return {};
  auto version = db::typed::One<int64_t>(pool, kBackground, "SELECT version FROM schema_migrations");
  if (!version || *version <= 1 || *version > kLastLegacyVersion) return {};
  auto r = pool.ExecContext(kBackground, "UPDATE schema_migrations SET version = 0, dirty = 0");
  if (!r) return std::unexpected(r.error());
  return {};
}

base::Status RunMigrationsFrom(db::Pool& pool, const base::EmbeddedFS& fs) {
  if (auto r = resetIfLegacy(pool); !r) return base::WrapFail("migrate: legacy reset", r.error());
  auto source = Source::Open(fs, "migrations");
  if (!source) return base::WrapFail("migrate: create iofs source", source.error());
  auto driver = SqliteDriver::WithInstance(pool);
  if (!driver) return base::WrapFail("migrate: create sqlite driver", driver.error());
  if (auto r = Up(*source, *driver, pool); !r) return base::WrapFail("migrate: run migrations", r.error());
  return {};
}

int64_t NewestVersion() {
  auto source = Source::Open(EmbeddedMigrations(), "migrations");
  if (!source || source->Migrations().empty()) return 0;
  return static_cast<int64_t>(source->Migrations().rbegin()->first);
}

base::Status RunMigrations(db::Pool& pool) {
  return RunMigrationsFrom(pool, EmbeddedMigrations());
}

}  // namespace corvd::migrate
