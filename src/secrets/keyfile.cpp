/*
 * Loads, derives, exports and replaces the 32-byte master key, which is kept as base64 text in one
 * file. Loading parses the file and falls back to a derivation, whose result is written back so
 * that the next load finds it. The built-in derivation runs from the machine identifier through
 * HMAC-SHA256 to Argon2id. An import parses the given text, takes the exclusive KeyHold, tries the
 * new key on the stored secrets and only then overwrites the file.
 */
#include "secrets/keyfile.hpp"

#include <argon2.h>

#include <cstdio>
#include <filesystem>

#include "base/encoding.hpp"
#include "base/files.hpp"
#include "base/log.hpp"
#include "base/strings.hpp"
#include "secrets/key_hold.hpp"
#include "secrets/store.hpp"

namespace corvd::secrets {
namespace {

namespace fs = std::filesystem;

// Part of the input to the machine key's HMAC. A different text here gives a different derived
// key, and secrets sealed under the former one could not be opened with it.
constexpr std::string_view kAppID = "quillmere";
// Argon2id parameters of the machine key: one pass over 64 MiB, one lane.
constexpr uint32_t kArgonTime = 1;
// Argon2 counts memory in KiB. Time, memory, lanes and salt all enter the hash, so changing one of
// them changes the derived key.
constexpr uint32_t kArgonMemoryKiB = 64 * 1024;
constexpr uint32_t kArgonLanes = 1;

// The fixed 15-byte salt, the same on every machine and in every build.
std::string ArgonSalt() {
  return std::string("corvd-") + "vault-" + "kdf";
}

// The text decodes to exactly 32 bytes, or there is no key in it.
std::optional<Key> ParseKey(std::string_view text) {
  // Trimming removes the line feed that WriteKeyFile appends, and blanks round a pasted key.
  auto raw = base::Base64Decode(base::TrimSpace(text));
  if (!raw || raw->size() != kKeySize) return std::nullopt;
  Key k{};
  std::copy(raw->begin(), raw->end(), k.begin());
  Wipe(*raw);
  return k;
}

base::Status WriteKeyFile(const std::string& path, const Key& key) {
  std::string text = base::Base64Encode(base::BytesView(key)) + "\n";
  auto st = base::WriteFileAtomic(path, text, 0600);
  // Wiped before the status is looked at, so the text is cleared whether or not the write
  // succeeded.
  Wipe(text);
  if (!st) return base::WrapFail("secrets: write key file", st.error());
  return base::Ok();
}

// Moves a key file that holds no valid key out of the way under the first free name.
base::Status KeepInvalidKeyFile(const std::string& path) {
  std::string target = path + ".invalid";
  std::error_code ec;
  // With "<path>.invalid" and "<path>.invalid.1" taken, the loop ends at "<path>.invalid.2". The
  // symlink test is needed because exists() follows links and reports a dangling one as absent,
  // and the rename would then replace it.
  for (int n = 1; fs::exists(target, ec) || fs::is_symlink(target, ec); ++n)
    target = fmt::format("{}.invalid.{}", path, n);
  fs::rename(path, target, ec);
  if (ec) return base::Failf("secrets: keep invalid key file {}: {}", path, ec.message());
  base::log::Printf("secrets: {} holds no valid key; kept as {} and replaced by the machine key", path, target);
  return base::Ok();
}

}  // namespace

const std::vector<std::string>& MachineIDPaths() {
  static const std::vector<std::string> paths = {"/etc/machine-id", "/var/lib/dbus/machine-id"};
  return paths;
}

base::Result<std::string> readMachineID(const std::vector<std::string>& paths) {
  // The error for an empty list; otherwise the error of the last path tried takes its place.
  base::Error last("no machine identifier file", base::ErrorKind::NotFound);
  for (const auto& p : paths) {
    auto text = base::ReadFile(p);
    if (!text) {
      last = text.error();
      continue;
    }
    auto id = base::TrimSpace(*text);
    if (id.empty()) {
      last = base::Error(fmt::format("{} is empty", p), base::ErrorKind::NotFound);
      continue;
    }
    // id is a view into text, which ends with this pass of the loop, so a copy is returned.
    return std::string(id);
  }
  return std::unexpected(last);
}

base::Result<Key> deriveMasterKeyFromID(std::string_view machineID) {
  auto mac = base::HmacSha256(machineID, kAppID);
  // Argon2 gets the 64-character hex text of the 32-byte MAC as its password; feeding it the raw
  // bytes would give another key.
  std::string protectedID = base::HexEncode(base::BytesView(mac));
  std::string salt = ArgonSalt();
  Key key{};
  int rc = argon2id_hash_raw(kArgonTime, kArgonMemoryKiB, kArgonLanes, protectedID.data(), protectedID.size(),
                             salt.data(), salt.size(), key.data(), key.size());
  Wipe(protectedID);
  if (rc != ARGON2_OK) return base::Failf("secrets: derive machine key: {}", argon2_error_message(rc));
  return key;
}

base::Result<Key> deriveMasterKey() {
  auto id = readMachineID(MachineIDPaths());
  if (!id) return base::WrapFail("secrets: get machine ID", id.error());
  auto key = deriveMasterKeyFromID(*id);
  Wipe(*id);
  return key;
}

base::Result<Key> LoadOrDeriveKeyWith(const std::string& path, const std::function<base::Result<Key>()>& derive) {
  auto text = base::ReadFile(path);
  if (text) {
    auto key = ParseKey(*text);
    Wipe(*text);
    if (key) return *key;
  }
  // A file that was read but did not parse counts as present, and so does one whose reading failed
  // for a reason other than NotFound.
  bool present = text || !text.error().Is(base::ErrorKind::NotFound);
  // Derived before the file is touched, so a failed derivation leaves an existing file where it
  // is.
  auto key = derive();
  if (!key) return key;
  if (present) {
    if (auto st = KeepInvalidKeyFile(path); !st) return std::unexpected(st.error());
  }
  if (auto st = WriteKeyFile(path, *key); !st) return std::unexpected(st.error());
  return key;
}

base::Result<Key> LoadOrDeriveKey(const std::string& path) {
  return LoadOrDeriveKeyWith(path, deriveMasterKey);
}

base::Status ExportKey(const std::string& path, std::FILE* out) {
  auto text = base::ReadFile(path);
  // Unlike loading, an export derives nothing: a missing file is an error.
  if (!text) return base::WrapFail("secrets: read key file", text.error());
  auto trimmed = base::TrimSpace(*text);
  std::fwrite(trimmed.data(), 1, trimmed.size(), out);
  std::fputc('\n', out);
  std::fflush(out);
  // trimmed points into text, so the wipe must wait until the bytes have been written.
  Wipe(*text);
  return base::Ok();
}

base::Status ImportKey(const base::Context& ctx, const std::string& path, std::string_view base64Key,
                       SecretStore& store) {
  auto key = ParseKey(base64Key);
  if (!key) return base::Fail("secrets: invalid key format (expected base64-encoded 32-byte key)");
  ScopedKey newKey(*key);
  Wipe(*key);
  // Held until the file is written: no process may keep (or load) the old key meanwhile.
  auto alone = KeyHold::Alone(path);
  if (!alone) return std::unexpected(alone.error());
  auto list = store.List(ctx);
  if (!list) return base::WrapFail("secrets: list secrets for import verification", list.error());
  // Every secret, not only the first: one the new key cannot open would be lost with the old key.
  SecretStore trial(store.Pool(), newKey.Get());
  // Get derives each secret's own key from the trial master key and decrypts the value. Any error
  // it returns stops the import before the file is written.
  for (const auto& secret : *list) {
    if (!trial.Get(ctx, secret.name))
      return base::Fail("secrets: key cannot decrypt existing secrets. Old key retained.");
  }
  // alone is destroyed only after this call has returned, so the lock covers the write.
  return WriteKeyFile(path, newKey.Get());
}

}  // namespace corvd::secrets
