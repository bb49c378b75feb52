/*
 * Finds the vault key and handles what lies beside it: the corvd.db store and the text files a key
 * export is written to. Both are located from the key path's parent directory, so a key kept
 * elsewhere is paired with the store there. Recording an export only prints its failures, while
 * the other functions return theirs to the caller.
 */
#include "cmd/corvd/keyfile_path.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "base/context.hpp"
#include "base/fd.hpp"
#include "base/timefmt.hpp"
#include "cmd/corvd/cli_output.hpp"
#include "cmd/corvd/store_fault.hpp"
#include "db/queries_settings.hpp"
#include "migrate/migrate.hpp"
#include "platform/paths.hpp"
#include "secrets/keyfile.hpp"

namespace fs = std::filesystem;

namespace corvd::cmd {

base::Result<std::string> VaultKeyPath() {
  auto home = platform::HomeDir();
  if (!home) return std::unexpected(home.error());
  return (fs::path(*home) / ".corvd" / "vault.key").string();
}

// what follows "corvd" directly in the error text, so a non-empty value must bring its own leading
// space.
base::Result<std::unique_ptr<db::DB>> OpenStoreBesideKey(const std::string& keyPath, const std::string& what) {
  std::string path = (fs::path(keyPath).parent_path() / "corvd.db").string();
  auto database = OpenStore(base::Context::Background(), path, {.migrate = true});
  if (!database) return base::Fail("corvd" + what + ": " + database.error().Message());
  return std::move(*database);
}

void RecordKeyExport(const std::string& keyPath) {
  std::error_code ec;
  // With no store beside the key there is nothing to record in, and the function returns silently;
  // a failed check counts as no store.
  if (!fs::exists(fs::path(keyPath).parent_path() / "corvd.db", ec)) return;
  const std::string note = "corvd: the export is not recorded as the vault's last backup: ";
  auto database = OpenStoreBesideKey(keyPath, "");
  if (!database) {
    ErrLine(note + database.error().Message());
    return;
  }
  const std::string now = base::FormatRFC3339(std::chrono::system_clock::now(), true);
  auto st = db::SettingsQueries((*database)->Write())
                .SetSetting(base::Context::Background(), secrets::kKeyLastExportSetting, now);
  (void)(*database)->Close();
  if (!st) ErrLine(note + st.error().Message());
}

base::Result<std::string> WriteKeyExportBesideKey(const std::string& keyPath, std::string_view text) {
  const fs::path dir = fs::path(keyPath).parent_path();
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &utc);
  // Exports within the same second share a stamp: the first has no suffix, the next ends in "-2",
  // and after "-100" the function gives up.
  for (int n = 1; n <= 100; ++n) {
    const std::string path =
        (dir / (std::string("vault-key-export-") + stamp + (n > 1 ? "-" + std::to_string(n) : "") + ".txt")).string();
    // O_EXCL makes an existing name fail with EEXIST, so an earlier export is not overwritten.
    // Mode 0600 applies from creation, so the key text is at no time open to other users.
    base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) {
      if (errno == EEXIST) continue;
      return base::Fail("create " + path + ": " + std::strerror(errno));
    }
    std::string_view rest = text;
    while (!rest.empty()) {
      const ssize_t w = ::write(fd.Get(), rest.data(), rest.size());
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        // errno is saved first because closing and unlinking may change it. The partial file is
        // removed, so that a cut-off key is not taken for a full export.
        const int err = errno;
        fd.Reset();
        ::unlink(path.c_str());
        return base::Fail("write " + path + ": " + std::strerror(err));
      }
      // write may take only part of the text; the loop goes on with what is left.
      rest.remove_prefix(static_cast<std::size_t>(w));
    }
    if (::fsync(fd.Get()) != 0) return base::Fail("sync " + path + ": " + std::strerror(errno));
    return path;
  }
  return base::Fail("no free name for the key export in " + dir.string());
}

}  // namespace corvd::cmd
