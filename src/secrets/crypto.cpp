/*
 * Derives one key per stored item from the master key and seals or opens values with AES-256-GCM.
 * deriveSecretKey goes through hkdfSha256; encrypt draws a nonce and hands it to sealWithNonce,
 * which puts the tag behind the encrypted bytes, and decrypt splits that layout again. Both
 * directions share NewGCM for the set-up. Opening needs the same key and the same nonce, so a
 * nonce has to be kept with its ciphertext.
 */
#include "secrets/crypto.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <memory>

#include "base/openssl_errors.hpp"
#include "base/random.hpp"
#include "base/strings.hpp"

namespace corvd::secrets {
namespace {

// Part of every derived key: with another prefix the same master key and item give a different
// key, and values sealed before no longer open.
constexpr std::string_view kItemPrefix = "quillmere-secret-";

// Prefers the cause OpenSSL reported; the fallback serves when that text is empty.
std::string OpenSSLError(std::string_view fallback) {
  std::string cause = base::TakeOpenSslError();
  return cause.empty() ? std::string(fallback) : cause;
}

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

struct KdfFree {
  void operator()(EVP_KDF* k) const { EVP_KDF_free(k); }
};
struct KdfCtxFree {
  void operator()(EVP_KDF_CTX* c) const { EVP_KDF_CTX_free(c); }
};

const unsigned char* U(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// An AES-256-GCM context keyed for one direction; the set-up failures carry the messages of
// the cipher ("new cipher") and mode ("new GCM") steps.
base::Result<CipherCtx> NewGCM(const Key& key, std::string_view nonce, bool seal) {
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return base::Failf("secrets: new cipher: {}", OpenSSLError("out of memory"));
  // Both init functions have the same signature, so one pointer carries the direction through both
  // init calls below.
  auto init = seal ? EVP_EncryptInit_ex : EVP_DecryptInit_ex;
  if (init(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1)
    return base::Failf("secrets: new GCM: {}", OpenSSLError("cipher: cannot set up GCM"));
  // The nonce length has to be set after the cipher is chosen and before the nonce is handed over,
  // which is why key and nonce wait for a second init call.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) != 1)
    return base::Failf("secrets: new GCM: {}", OpenSSLError("cipher: bad nonce length"));
  if (init(ctx.get(), nullptr, nullptr, key.data(), U(nonce)) != 1)
    return base::Failf("secrets: new cipher: {}", OpenSSLError("crypto/aes: invalid key"));
  return ctx;
}

}  // namespace

ScopedKey::~ScopedKey() {
  Wipe(key_);
}

void Wipe(void* data, std::size_t size) {
  if (size > 0) OPENSSL_cleanse(data, size);
}

namespace detail {

base::Result<std::string> hkdfSha256(std::string_view ikm, std::string_view salt, std::string_view info,
                                     std::size_t length) {
  std::unique_ptr<EVP_KDF, KdfFree> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
  if (!kdf) return base::Fail(OpenSSLError("hkdf: not available"));
  std::unique_ptr<EVP_KDF_CTX, KdfCtxFree> ctx(EVP_KDF_CTX_new(kdf.get()));
  if (!ctx) return base::Fail(OpenSSLError("hkdf: out of memory"));
  char digest[] = "SHA256";
  // Room for the fullest case: digest, key, salt and info plus the end marker make five. Without a
  // salt, four are used.
  OSSL_PARAM params[5];
  int n = 0;
  // Size 0 lets OpenSSL measure the null-terminated digest name itself.
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<char*>(ikm.data()), ikm.size());
  // No salt stands for a salt of zeros, which HMAC treats the same as an empty one.
  if (!salt.empty())
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<char*>(salt.data()), salt.size());
  params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()), info.size());
  params[n] = OSSL_PARAM_construct_end();
  // The output size is also the requested key length. HKDF with SHA-256 can give at most 255 * 32
  // = 8160 bytes.
  std::string out(length, '\0');
  if (EVP_KDF_derive(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), out.size(), params) != 1)
    return base::Fail(OpenSSLError("hkdf: derive failed"));
  return out;
}

// The nonce comes from the caller and must not repeat under the same key: GCM loses both secrecy
// and tamper detection when one does.
base::Result<std::string> sealWithNonce(const Key& key, std::string_view nonce, std::string_view plain) {
  auto ctx = NewGCM(key, nonce, true);
  if (!ctx) return std::unexpected(ctx.error());
  // GCM output is as long as its input, so 5 plain bytes give 5 encrypted bytes and a 16-byte tag,
  // 21 in all. An empty plain gives the tag alone.
  std::string out(plain.size() + kTagSize, '\0');
  int len = 0;
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  if (!plain.empty() && EVP_EncryptUpdate(ctx->get(), dst, &len, U(plain), static_cast<int>(plain.size())) != 1)
    return base::Failf("secrets: seal: {}", OpenSSLError("encrypt failed"));
  int fin = 0;
  // Finishing computes the tag, so it has to come before the tag is read below. In GCM it adds no
  // output bytes.
  if (EVP_EncryptFinal_ex(ctx->get(), dst + len, &fin) != 1)
    return base::Failf("secrets: seal: {}", OpenSSLError("encrypt failed"));
  if (EVP_CIPHER_CTX_ctrl(ctx->get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize), dst + plain.size()) != 1)
    return base::Failf("secrets: seal: {}", OpenSSLError("tag failed"));
  return out;
}

}  // namespace detail

base::Result<Key> deriveSecretKey(const Key& master, std::string_view item) {
  std::string info(kItemPrefix);
  info.append(item);
  auto out = detail::hkdfSha256(std::string_view(reinterpret_cast<const char*>(master.data()), master.size()), {}, info,
                                kKeySize);
  if (!out)
    return std::unexpected(base::Wrap(fmt::format("secrets: derive key for {}", base::Quote(item)), out.error()));
  Key key{};
  // hkdfSha256 returned exactly kKeySize bytes, so the copy fills the array. The string is wiped
  // afterwards because it holds the same key material.
  std::copy(out->begin(), out->end(), key.begin());
  Wipe(*out);
  return key;
}

base::Result<Sealed> encrypt(const Key& key, std::string_view plain) {
  Sealed s;
  // A fresh nonce for each call means that sealing the same text twice gives different
  // ciphertexts.
  s.nonce = base::RandomBytes(kNonceSize);
  auto ct = detail::sealWithNonce(key, s.nonce, plain);
  if (!ct) return std::unexpected(ct.error());
  s.ciphertext = std::move(*ct);
  return s;
}

base::Result<std::string> decrypt(const Key& key, std::string_view ciphertext, std::string_view nonce) {
  constexpr std::string_view kFailed = "secrets: decrypt failed (wrong key or corrupted data): ";
  // A nonce of another length is corrupted data, not a reason to set the cipher up differently.
  if (nonce.size() != kNonceSize)
    return base::Fail(std::string(kFailed) + "cipher: incorrect nonce length given to GCM");
  // Anything shorter than a tag cannot have been sealed here, and the check keeps the unsigned
  // subtraction below from wrapping. Exactly 16 bytes pass and stand for an empty value.
  if (ciphertext.size() < kTagSize) return base::Fail(std::string(kFailed) + "cipher: message authentication failed");
  auto ctx = NewGCM(key, nonce, false);
  if (!ctx) return std::unexpected(ctx.error());
  std::size_t bodyLen = ciphertext.size() - kTagSize;
  std::string out(bodyLen, '\0');
  int len = 0;
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  // The bytes written here are not authenticated yet; out must not be returned before the final
  // step has checked the tag.
  if (bodyLen > 0 && EVP_DecryptUpdate(ctx->get(), dst, &len, U(ciphertext), static_cast<int>(bodyLen)) != 1)
    return base::Fail(std::string(kFailed) + "cipher: message authentication failed");
  // OpenSSL takes the tag through a non-const pointer, hence the copy. It must be set before the
  // final step, which compares it.
  std::string tag(ciphertext.substr(bodyLen));
  if (EVP_CIPHER_CTX_ctrl(ctx->get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag.data()) != 1)
    return base::Fail(std::string(kFailed) + "cipher: message authentication failed");
  int fin = 0;
  if (EVP_DecryptFinal_ex(ctx->get(), dst + len, &fin) != 1) {
    // Emptying the error queue keeps this failure from showing up as the cause of a later,
    // unrelated OpenSSL error.
    ERR_clear_error();
    Wipe(out);
    return base::Fail(std::string(kFailed) + "cipher: message authentication failed");
  }
  return out;
}

std::string Redact(std::string_view text, const std::vector<std::string>& values) {
  std::string out(text);
  for (const auto& v : values) {
    // An empty value would match at every position without moving pos forward, and the loop would
    // never end.
    if (v.empty()) continue;
    std::string next;
    next.reserve(out.size());
    std::size_t pos = 0;
    for (;;) {
      std::size_t hit = out.find(v, pos);
      if (hit == std::string::npos) break;
      next.append(out, pos, hit - pos);
      next.append(kRedacted);
      // The search goes on behind the match in the old text, so matches do not overlap and
      // inserted markers are not searched for the same value: "aa" in "aaa" gives "[REDACTED]a".
      pos = hit + v.size();
    }
    next.append(out, pos, std::string::npos);
    out = std::move(next);
  }
  return out;
}

}  // namespace corvd::secrets
