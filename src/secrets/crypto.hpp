#pragma once
// The vault's cryptographic core: the 32-byte master key, one key per stored item derived
// from it (HKDF-SHA256), and sealing with AES-256-GCM under a fresh random nonce.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace corvd::secrets {

inline constexpr std::size_t kKeySize = 32;
inline constexpr std::size_t kNonceSize = 12;
inline constexpr std::size_t kTagSize = 16;

using Key = std::array<std::uint8_t, kKeySize>;

// A key that is overwritten with zeros when it goes out of scope, so derived key material
// does not outlive the operation that needed it.
class ScopedKey {
 public:
  explicit ScopedKey(const Key& k) : key_(k) {}
  ScopedKey(const ScopedKey&) = delete;
  ScopedKey& operator=(const ScopedKey&) = delete;
  ~ScopedKey();
  const Key& Get() const { return key_; }

 private:
  Key key_;
};

// A sealed value: the ciphertext (encrypted bytes followed by the 16-byte tag) and its nonce.
struct Sealed {
  std::string ciphertext;
  std::string nonce;
};

// Overwrites the bytes with zeros in a way the compiler does not drop.
void Wipe(void* data, std::size_t size);
inline void Wipe(Key& k) {
  Wipe(k.data(), k.size());
}
inline void Wipe(std::string& s) {
  Wipe(s.data(), s.size());
}

// The per-item key: HKDF-SHA256 over the master key, no salt, info "quillmere-secret-" + item.
base::Result<Key> deriveSecretKey(const Key& master, std::string_view item);

// Seals plain with AES-256-GCM under key and a new random 12-byte nonce, no additional data.
base::Result<Sealed> encrypt(const Key& key, std::string_view plain);
// Opens what encrypt sealed. A wrong key or nonce, or any change to the ciphertext, fails with
// "secrets: decrypt failed (wrong key or corrupted data): ...".
base::Result<std::string> decrypt(const Key& key, std::string_view ciphertext, std::string_view nonce);

// The text with every occurrence of each non-empty value replaced by "[REDACTED]", value by
// value in list order (later values see the earlier replacements).
std::string Redact(std::string_view text, const std::vector<std::string>& values);

inline constexpr std::string_view kRedacted = "[REDACTED]";

namespace detail {
// The primitives under the functions above, open for known-answer tests.
base::Result<std::string> hkdfSha256(std::string_view ikm, std::string_view salt, std::string_view info,
                                     std::size_t length);
base::Result<std::string> sealWithNonce(const Key& key, std::string_view nonce, std::string_view plain);
}  // namespace detail

}  // namespace corvd::secrets
