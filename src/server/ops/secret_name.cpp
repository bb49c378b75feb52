#include "server/ops/secret_name.hpp"

#include "base/strings.hpp"
#include "base/utf8.hpp"
#include "secrets/store.hpp"

namespace corvd::server {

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
    i += std::max<std::size_t>(1, base::utf8::DecodeRune(text, i).size);
  }
  return out;
}

base::Result<std::string> storeDerivedSecret(const base::Context& ctx, secrets::SecretStore& store,
                                             std::string_view derived, std::string_view serverName,
                                             std::string_view value) {
  auto claimed = secrets::ClaimSecretName(ctx, store, derived, serverName, value);
  if (!claimed)
    return base::Fail(fmt::format("secret {}: every name variant holds another value", base::Quote(derived)));
  if (claimed->needsStore) {
    if (auto st = store.Set(ctx, claimed->name, value); !st) return std::unexpected(st.error());
  }
  return claimed->name;
}

}  // namespace corvd::server
