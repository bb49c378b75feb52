// corvd secrets: shows the vault master key, or replaces it with one that opens the stored secrets.
#include <string>

#include "base/context.hpp"
#include "base/strings.hpp"
#include "cmd/corvd/cli_output.hpp"
#include "cmd/corvd/keyfile_path.hpp"
#include "cmd/corvd/maintenance_cmds.hpp"
#include "secrets/keyfile.hpp"
#include "secrets/store.hpp"

namespace corvd::cmd {
namespace {

int runImportKey(const std::string& keyPath, const std::string& newKey) {
  auto database = OpenStoreBesideKey(keyPath, " for import-key");
  if (!database) return Fail1(database.error().Message());
  auto current = secrets::LoadOrDeriveKey(keyPath);
  if (!current) return Fail1("corvd: load key for verification: " + current.error().Message());
  secrets::SecretStore store((*database)->Write(), *current);
  if (auto st = secrets::ImportKey(base::Context::Background(), keyPath, newKey, store); !st)
    return Fail1("corvd: import-key failed: " + st.error().Message());
  ErrLine("corvd: vault key imported successfully");
  (void)(*database)->Close();
  return 0;
}

}  // namespace

int runSecretsCmd(const Args& args) {
  auto keyPath = VaultKeyPath();
  if (!keyPath) return Fail1("corvd: home dir: " + keyPath.error().Message());
  if (args.empty()) return Fail1("Usage: corvd secrets <export-key|import-key> [key]");
  if (args[0] == "export-key") {
    if (auto st = secrets::ExportKey(*keyPath, stdout); !st) return Fail1("corvd: export-key: " + st.error().Message());
    return 0;
  }
  if (args[0] == "import-key") {
    if (args.size() < 2) return Fail1("Usage: corvd secrets import-key <base64-key>");
    return runImportKey(*keyPath, args[1]);
  }
  return Fail1("Unknown secrets subcommand " + base::Quote(args[0]) + ". Use: export-key, import-key");
}

}  // namespace corvd::cmd
