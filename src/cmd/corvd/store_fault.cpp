/*
 * Opens the store for the command-line programs and turns a failure into text a user can act on.
 * Opening comes first, then the optional migration; the advice for a damaged store is added only
 * when the open error carries damage. The shell command and the way out come from the db layer, so
 * the wording stays the same everywhere.
 */
#include "cmd/corvd/store_fault.hpp"

#include "db/store_check.hpp"
#include "db/store_mark.hpp"
#include "migrate/migrate.hpp"

namespace corvd::cmd {

std::string MoveStoreAsideCommand(const std::string& path) {
  return db::MoveStoreAsideCommand(path);
}

std::string DamagedStoreAdvice(const std::string& path, const std::string& reason) {
  return "corvd: the store " + path + " cannot be read (" + reason + "); it is left as it is.\n" +
         db::MarkedStoreWayOut(path);
}

base::Result<std::unique_ptr<db::DB>> OpenStore(const base::Context& ctx, const std::string& path, StoreUse use) {
  // Set on the local copy of use, so it replaces whatever newestSchema the caller passed.
  use.options.newestSchema = migrate::NewestVersion();
  auto opened = db::Open(ctx, path, use.options);
  if (!opened) {
    std::string message = "open database: " + opened.error().Message();
    if (std::string damage = db::StoreDamage(opened.error()); !damage.empty())
      message += "\n" + DamagedStoreAdvice(path, damage);
    // The kind is carried over so that callers can still tell failures apart after the message is
    // rewritten.
    return std::unexpected(base::Error(message, opened.error().Kind()));
  }
  if (use.migrate)
    if (auto st = migrate::RunMigrations((*opened)->Write()); !st)
      return std::unexpected(base::Error("run migrations: " + st.error().Message(), st.error().Kind()));
  return opened;
}

}  // namespace corvd::cmd
