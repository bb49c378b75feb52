// corvd vault export-key: a backup copy of the vault master key file.
#include <unistd.h>

#include <string>

#include "base/files.hpp"
#include "base/flags.hpp"
#include "base/strings.hpp"
#include "cmd/corvd/cli_output.hpp"
#include "cmd/corvd/keyfile_path.hpp"
#include "cmd/corvd/maintenance_cmds.hpp"

namespace corvd::cmd {
namespace {

int runVaultExportKey(const std::string& keyPath, const Args& args) {
  base::FlagSet flags("vault export-key");
  std::string& out = flags.String("out", "", "Destination path for vault key backup");
  bool& toStdout = flags.Bool("stdout", false, "Print the key instead of writing a file");
  if (auto outcome = flags.Parse(args); outcome != base::FlagSet::Outcome::Ok) return flags.Report(outcome);
  const bool terminal = ::isatty(STDOUT_FILENO) != 0;
  if (out.empty() && !toStdout && !terminal) return Fail1("vault export-key: --out is required");
  auto key = base::ReadFile(keyPath);
  if (!key) return Fail1("vault export-key: read vault key: " + key.error().Message());
  if (toStdout) {
    Out(*key);
    RecordKeyExport(keyPath);
    return 0;
  }
  // On a terminal with no file named: a new private file in the data folder, not the current
  // folder (often a project's work tree).
  if (out.empty()) {
    auto written = WriteKeyExportBesideKey(keyPath, *key);
    if (!written) return Fail1("vault export-key: " + written.error().Message());
    out = *written;
    RecordKeyExport(keyPath);
    Out("Vault key exported to " + out + "\n");
    Out("WARNING: This file contains your vault master key. Keep it secure.\n");
    Out("WARNING: Anyone with this file can decrypt your stored secrets.\n");
    return 0;
  }
  // Written beside the target and renamed over it: private from creation, never through a link.
  if (auto st = base::WriteFileAtomic(out, *key, 0600); !st)
    return Fail1("vault export-key: write key to " + out + ": " + st.error().Message());
  RecordKeyExport(keyPath);
  Out("Vault key exported to " + out + "\n");
  Out("WARNING: This file contains your vault master key. Keep it secure.\n");
  Out("WARNING: Anyone with this file can decrypt your stored secrets.\n");
  return 0;
}

}  // namespace

int runVaultCmd(const Args& args) {
  auto keyPath = VaultKeyPath();
  if (!keyPath) return Fail1("corvd: home dir: " + keyPath.error().Message());
  if (args.empty()) return Fail1("Usage: corvd vault <export-key> [flags]");
  if (args[0] == "export-key") return runVaultExportKey(*keyPath, Args(args.begin() + 1, args.end()));
  return Fail1("unknown vault subcommand: " + base::Quote(args[0]));
}

}  // namespace corvd::cmd
