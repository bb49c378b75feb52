#include "cmd/corvd/keyfile_path.hpp"

#include <filesystem>

#include "base/context.hpp"
#include "migrate/migrate.hpp"
#include "platform/paths.hpp"

namespace fs = std::filesystem;

namespace corvd::cmd {

base::Result<std::string> VaultKeyPath() {
  auto home = platform::HomeDir();
  if (!home) return std::unexpected(home.error());
  return (fs::path(*home) / ".corvd" / "vault.key").string();
}

base::Result<std::unique_ptr<db::DB>> OpenStoreBesideKey(const std::string& keyPath, const std::string& what) {
  std::string path = (fs::path(keyPath).parent_path() / "corvd.db").string();
  auto database = db::Open(base::Context::Background(), path);
  if (!database) return base::Fail("corvd: open database" + what + ": " + database.error().Message());
  if (auto st = migrate::RunMigrations((*database)->Write()); !st)
    return base::Fail("corvd: migrations" + what + ": " + st.error().Message());
  return std::move(*database);
}

}  // namespace corvd::cmd
