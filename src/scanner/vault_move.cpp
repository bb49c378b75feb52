/*
 * Swaps the plaintext credentials in a server's launch data or request headers for vault
 * references. Launch data goes through ScanConfig, which already writes references under derived
 * names; each credential is then stored, and where the store settles on another name, the matching
 * reference is rewritten through a pointer into the scan's copy. Headers need no such correction,
 * because their reference is built after the name is known. Both functions edit copies, so an
 * error return leaves the inputs untouched.
 */
#include "scanner/vault_move.hpp"

#include "base/strings.hpp"
#include "scanner/scanner.hpp"
#include "secrets/derived_name.hpp"
#include "secrets/store.hpp"

namespace corvd::scanner {

namespace {

// The places the scan put a reference, in the order of its extracted list: changed arguments
// first, then changed environment values in key order.
std::vector<std::string*> ReferenceSlots(ConfigScan& scan, const std::vector<std::string>& args,
                                         const std::map<std::string, std::string>& env) {
  // The pointers aim into scan itself, so its vector and map must not be resized or moved from
  // while the slots are in use.
  std::vector<std::string*> slots;
  for (std::size_t i = 0; i < scan.args.size() && i < args.size(); ++i)
    if (scan.args[i] != args[i]) slots.push_back(&scan.args[i]);
  for (auto& [key, value] : scan.env)
    if (auto it = env.find(key); it != env.end() && it->second != value) slots.push_back(&value);
  return slots;
}

// The reference ends its slot: the whole value, or an argument's text after "=".
bool Rename(std::string& slot, std::string_view derived, std::string_view name) {
  const std::string oldRef = std::string(secrets::kRefPrefix) + std::string(derived);
  // A slot that does not end in the expected reference is left unchanged, and the caller turns the
  // false into a failure.
  if (!slot.ends_with(oldRef)) return false;
  // With derived "api_key" and name "api_key_box", "--key=$CORVD_SECRET:api_key" keeps "--key="
  // and ends in "$CORVD_SECRET:api_key_box".
  slot = slot.substr(0, slot.size() - oldRef.size()) + std::string(secrets::kRefPrefix) + std::string(name);
  return true;
}

}  // namespace

std::expected<MovedLaunch, MoveFailure> MoveCredentialsToVault(const base::Context& ctx, secrets::SecretStore& vault,
                                                               std::string_view serverName,
                                                               const std::vector<std::string>& args,
                                                               const std::map<std::string, std::string>& env) {
  ConfigScan scan = ScanConfig(serverName, args, env);
  std::vector<std::string*> slots = ReferenceSlots(scan, args, env);
  MovedLaunch out;
  // Each reference has a sure place before anything is stored: a changed name must follow it.
  const bool placed = slots.size() == scan.extracted.size();
  for (std::size_t i = 0; i < scan.extracted.size(); ++i) {
    const auto& cred = scan.extracted[i];
    auto stored = secrets::StoreServerCredential(ctx, vault, cred.SecretName, serverName, cred.Value);
    if (!stored) return std::unexpected(MoveFailure{cred.SecretName, stored.error()});
    // The slots are indexed only for a changed name, and testing placed first keeps slots[i] in
    // range when the two lists differ in length.
    if (stored->name != cred.SecretName && (!placed || !Rename(*slots[i], cred.SecretName, stored->name)))
      return std::unexpected(
          MoveFailure{stored->name, base::Error("no place for the reference to " + base::Quote(stored->name))});
    out.moved.push_back({cred.SecretName, stored->name});
  }
  // Runs after the renames, so the map holds the final references, and before scan.args and
  // scan.env are moved out.
  for (std::size_t i = 0; i < args.size() && i < scan.args.size(); ++i)
    if (scan.args[i] != args[i]) out.replaced[args[i]] = scan.args[i];
  for (const auto& [key, value] : scan.env)
    if (auto it = env.find(key); it != env.end() && it->second != value) out.replaced[it->second] = value;
  out.args = std::move(scan.args);
  out.env = std::move(scan.env);
  return out;
}

std::expected<MovedHeaders, MoveFailure> MoveHeaderCredentialsToVault(
    const base::Context& ctx, secrets::SecretStore& vault, std::string_view serverName,
    const std::map<std::string, std::string>& headers) {
  MovedHeaders out{headers, {}, {}};
  for (auto& [name, value] : out.headers) {
    if (value.empty() || secrets::FindRef(secrets::RefPlace::Header, value)) continue;
    // The first blank splits the value: "Bearer abc" gives the scheme "Bearer " with its blank and
    // the credential "abc". Without a blank the scheme is empty.
    const auto blank = value.find(' ');
    const std::string scheme = blank == std::string::npos ? "" : value.substr(0, blank + 1);
    const std::string credential = value.substr(scheme.size());
    const std::string lower = base::ToLower(name);
    const bool authorization = lower == "authorization" || lower == "proxy-authorization";
    if (credential.empty() || (!authorization && !IsCredentialKey(name) && !IsCredentialValue(credential))) continue;
    const std::string derived = detail::vaultName(serverName, name);
    auto stored = secrets::StoreServerCredential(ctx, vault, derived, serverName, credential);
    if (!stored) return std::unexpected(MoveFailure{derived, stored.error()});
    out.moved.push_back({derived, stored->name});
    std::string withRef = scheme + stored->reference;
    // The old text is the map key, so it must be recorded before value is overwritten.
    out.replaced[value] = withRef;
    value = std::move(withRef);
  }
  return out;
}

}  // namespace corvd::scanner
