#pragma once
// The master key's file, vault.key: base64 of the 32 key bytes and a line feed, mode 0600.
// Without a valid file the key is derived from the machine's identity, so deleting the file
// and loading again gives the same key and the stored secrets stay readable.
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "secrets/crypto.hpp"

namespace corvd::secrets {

class SecretStore;

// The setting that holds when the key was last backed up (RFC 3339, UTC): a download from the
// dashboard or an export on the command line.
inline constexpr std::string_view kKeyLastExportSetting = "vault_key_last_export";

// The key from the file at path; else the machine-derived key, written to path. A file that
// is present but holds no valid key is first kept beside it as "<path>.invalid" (a numbered
// name when that is taken), so a key that was imported or copied in is never lost unseen.
base::Result<Key> LoadOrDeriveKey(const std::string& path);
// The same with another derivation (tests).
base::Result<Key> LoadOrDeriveKeyWith(const std::string& path, const std::function<base::Result<Key>()>& derive);

// Prints the key file's text, trimmed, and a line feed to out.
base::Status ExportKey(const std::string& path, std::FILE* out = stdout);

// Replaces the key file with the given base64 key once it has been shown to open every stored
// secret; an empty store accepts any well-formed key. Nothing is re-encrypted. Refused while
// another process holds the key (KeyHold), since it would go on sealing under the old one.
base::Status ImportKey(const base::Context& ctx, const std::string& path, std::string_view base64Key,
                       SecretStore& store);

// The machine-derived key: the machine identifier (/etc/machine-id on Linux), protected for
// this application with HMAC-SHA256, stretched with Argon2id.
base::Result<Key> deriveMasterKey();
base::Result<Key> deriveMasterKeyFromID(std::string_view machineID);

// The machine identifier: the first readable, non-empty file of the list, trimmed.
base::Result<std::string> readMachineID(const std::vector<std::string>& paths);

// The files that name this machine, in the order they are tried.
const std::vector<std::string>& MachineIDPaths();

}  // namespace corvd::secrets
