/*
 * Packs a vault-sealed value into a single text and unpacks it again: SealText encrypts and joins
 * the encoded nonce and ciphertext behind the prefix, and OpenText splits, decodes and decrypts
 * under the same item name.
 */
#include "secrets/sealed_text.hpp"

#include "base/encoding.hpp"

namespace corvd::secrets {

bool IsSealedText(std::string_view stored) {
  return stored.starts_with(kSealedTextPrefix);
}

base::Result<std::string> SealText(const Vault& vault, std::string_view item, std::string_view plain) {
  auto sealed = vault.EncryptValue(item, plain);
  if (!sealed) return base::WrapFail("secrets: seal text", sealed.error());
  return std::string(kSealedTextPrefix) + base::Base64URLEncode(sealed->nonce) + ":" +
         base::Base64URLEncode(sealed->ciphertext);
}

base::Result<std::string> OpenText(const Vault* vault, std::string_view item, std::string_view stored) {
  if (!IsSealedText(stored)) return std::string(stored);
  if (!vault) return base::Fail("secrets: open text: no vault key", base::ErrorKind::Unavailable);
  std::string_view rest = stored.substr(kSealedTextPrefix.size());
  // The URL-safe base64 alphabet has no colon, so the first one ends the nonce.
  auto colon = rest.find(':');
  if (colon == std::string_view::npos) return base::Fail("secrets: open text: malformed sealed value");
  auto nonce = base::Base64URLDecode(rest.substr(0, colon));
  auto ciphertext = base::Base64URLDecode(rest.substr(colon + 1));
  if (!nonce || !ciphertext) return base::Fail("secrets: open text: malformed sealed value");
  // DecryptValue takes the ciphertext first, the reverse of the stored order; both are texts, so
  // the compiler would not notice a swap.
  auto plain = vault->DecryptValue(item, *ciphertext, *nonce);
  if (!plain) return base::WrapFail("secrets: open text", plain.error());
  return plain;
}

}  // namespace corvd::secrets
