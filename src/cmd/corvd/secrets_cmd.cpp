// corvd secrets: shows the vault master key, or replaces it with one that opens the stored secrets.
#include <unistd.h>

#include <algorithm>
#include <string>

#include "base/context.hpp"
#include "base/files.hpp"
#include "base/flags.hpp"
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

// The key goes to standard output only when asked (--stdout) or when that is a pipe or file;
// on a terminal it would stay on the screen and in the scroll-back, so it goes to a private
// new file in the data folder instead (never the current folder, often a project's work tree).
int runExportKey(const std::string& keyPath, const Args& args) {
  base::FlagSet flags("secrets export-key");
  bool& toStdout = flags.Bool("stdout", false, "Print the key even when standard output is a terminal");
  std::string& out = flags.String("out", "", "Write the key to this file (mode 0600) instead of printing it");
  if (auto outcome = flags.Parse(args); outcome != base::FlagSet::Outcome::Ok) return flags.Report(outcome);
  if (!toStdout && out.empty() && ::isatty(STDOUT_FILENO) == 0) toStdout = true;
  if (toStdout) {
    if (auto st = secrets::ExportKey(keyPath, stdout); !st) return Fail1("corvd: export-key: " + st.error().Message());
    RecordKeyExport(keyPath);
    return 0;
  }
  const bool chosen = !out.empty();
  auto key = base::ReadFile(keyPath);
  if (!key) return Fail1("corvd: export-key: secrets: read key file: " + key.error().Message());
  std::string text = std::string(base::TrimSpace(*key)) + "\n";
  std::fill(key->begin(), key->end(), '\0');
  if (!chosen) {
    auto written = WriteKeyExportBesideKey(keyPath, text);
    std::fill(text.begin(), text.end(), '\0');
    if (!written) return Fail1("corvd: export-key: " + written.error().Message());
    out = *written;
    RecordKeyExport(keyPath);
    ErrLine(
        "corvd: export-key: the key is not printed to a terminal (use --stdout to print it, --out to choose a file)");
    ErrLine("corvd: vault key written to " + out + " (mode 0600); anyone with this file can decrypt your secrets");
    return 0;
  }
  // Private from creation and never written through a link.
  if (auto st = base::WriteFileAtomic(out, text, 0600); !st)
    return Fail1("corvd: export-key: write " + out + ": " + st.error().Message());
  RecordKeyExport(keyPath);
  ErrLine("corvd: vault key written to " + out + " (mode 0600); anyone with this file can decrypt your secrets");
  return 0;
}

}  // namespace

int runSecretsCmd(const Args& args) {
  auto keyPath = VaultKeyPath();
  if (!keyPath) return Fail1("corvd: home dir: " + keyPath.error().Message());
  if (args.empty()) return Fail1("Usage: corvd secrets <export-key|import-key> [key]");
  if (args[0] == "export-key") return runExportKey(*keyPath, Args(args.begin() + 1, args.end()));
  if (args[0] == "import-key") {
    if (args.size() < 2) return Fail1("Usage: corvd secrets import-key <base64-key>");
    return runImportKey(*keyPath, args[1]);
  }
  return Fail1("Unknown secrets subcommand " + base::Quote(args[0]) + ". Use: export-key, import-key");
}

}  // namespace corvd::cmd
