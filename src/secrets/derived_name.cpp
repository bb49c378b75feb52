/*
 * Builds secret names and stores a server's credential without replacing another value.
 * StoreServerCredential asks ClaimSecretName for a usable name, writes only if the vault lacks the
 * value there, and returns the reference built from the claimed name, which may differ from the
 * one asked for.
 */
#include "secrets/derived_name.hpp"

#include <algorithm>

#include "base/strings.hpp"
#include "base/utf8.hpp"

namespace corvd::secrets {

std::string sanitizeSecretName(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      const bool keep =
          (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
      out.push_back(keep ? static_cast<char>(c) : '_');
      ++i;
      continue;
    }
    // A whole multi-byte character, or one invalid byte, becomes one "_".
    out.push_back('_');
    // The lower bound of 1 guarantees progress even if the decoder reports size 0.
    i += std::max<std::size_t>(1, base::utf8::DecodeRune(text, i).size);
  }
  return out;
}

std::string ServerVariableSecretName(std::string_view serverName, std::string_view variable) {
  return sanitizeSecretName(serverName) + "_" + std::string(variable);
}

std::optional<ClaimedSecretName> ClaimSecretName(const base::Context& ctx, SecretStore& store, std::string_view derived,
                                                 std::string_view serverName, std::string_view value) {
  const std::string server = sanitizeSecretName(serverName);
  for (int i = 0; i < kMaxSecretNameVariants; ++i) {
    // For "api_key" and server "dev/box" the candidates are "api_key", "api_key_dev_box",
    // "api_key_dev_box_2" and so on up to "api_key_dev_box_99".
    std::string name(derived);
    if (i > 0) name += "_" + server;
    if (i > 1) name += "_" + std::to_string(i);
    auto existing = store.Get(ctx, name);
    if (existing) {
      if (existing->Value == value) return ClaimedSecretName{name, false};
      continue;
    }
    // Only a definite NotFound makes a name free. After any other error the next variant is tried,
    // so a store that fails every read ends in nullopt.
    if (existing.error().Is(base::ErrorKind::NotFound)) return ClaimedSecretName{name, true};
  }
  return std::nullopt;
}

base::Result<StoredCredential> StoreServerCredential(const base::Context& ctx, SecretStore& store,
                                                     std::string_view derived, std::string_view serverName,
                                                     std::string_view value) {
  auto claimed = ClaimSecretName(ctx, store, derived, serverName, value);
  if (!claimed) return base::Fail("vault: store " + base::Quote(derived) + ": every name variant holds another value");
  // Skipping the write for a value already in place lets a repeated call return the same reference
  // without touching the vault.
  if (claimed->needsStore) {
    if (auto st = store.Set(ctx, claimed->name, value); !st)
      return base::WrapFail("vault: store " + base::Quote(claimed->name), st.error());
  }
  return StoredCredential{claimed->name, std::string(kRefPrefix) + claimed->name};
}

}  // namespace corvd::secrets
