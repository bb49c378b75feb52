#pragma once
// The vault master key file that `oauth`, `secrets` and `vault` are handed, and the store beside it.
#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "db/db.hpp"

namespace corvd::cmd {

// ~/.corvd/vault.key; the error is the home folder's.
base::Result<std::string> VaultKeyPath();

// corvd.db in the folder of the key file, opened with the migrations run. The failure reads
// "corvd: open database<what>: %v" or "corvd: migrations<what>: %v".
base::Result<std::unique_ptr<db::DB>> OpenStoreBesideKey(const std::string& keyPath, const std::string& what);

// Records a successful export as the vault's last backup in corvd.db beside the key file, when
// that store exists (it is never created for this). A failure is said on standard error; the
// export itself stands.
void RecordKeyExport(const std::string& keyPath);

// Writes text into a new file in the key's own folder (the data folder), never into the current
// one, where a project's `git add .` would pick it up: "vault-key-export-<UTC time>.txt", created
// 0600 with O_EXCL (a "-2", "-3", ... suffix when the name is taken; nothing is ever overwritten).
// Returns the path written.
base::Result<std::string> WriteKeyExportBesideKey(const std::string& keyPath, std::string_view text);

}  // namespace corvd::cmd
