#pragma once
// The vault master key file that `oauth`, `secrets` and `vault` are handed, and the store beside it.
#include <memory>
#include <string>

#include "base/error.hpp"
#include "db/db.hpp"

namespace corvd::cmd {

// ~/.corvd/vault.key; the error is the home folder's.
base::Result<std::string> VaultKeyPath();

// corvd.db in the folder of the key file, opened with the migrations run. The failure reads
// "corvd: open database<what>: %v" or "corvd: migrations<what>: %v".
base::Result<std::unique_ptr<db::DB>> OpenStoreBesideKey(const std::string& keyPath, const std::string& what);

}  // namespace corvd::cmd
