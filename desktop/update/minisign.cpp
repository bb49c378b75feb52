/*
 * Checks a package against a minisign signature and public key. VerifyMinisign unwraps both texts
 * through DecodeText and Lines, cuts the decoded blobs into fixed-size fields, compares the key
 * ids and then runs two Ed25519 checks with the same key: one over the package or its digest, one
 * over the signature and its trusted comment. Both must pass. Errors in the texts are reported
 * before any cryptography runs.
 */
#include "desktop/update/minisign.hpp"

#include <openssl/evp.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "base/encoding.hpp"
#include "base/strings.hpp"
#include "base/utf8.hpp"

namespace corvd::desktop::update {
namespace {

constexpr std::string_view kInvalid = "Invalid encoding in minisign data";

struct PublicKey {
  std::string keyId;  // 8 bytes
  std::string key;    // 32 bytes
};

struct Signature {
  bool prehashed = false;
  std::string keyId;
  std::string sig;  // 64 bytes
  std::string trustedComment;
  std::string globalSig;  // 64 bytes
};

// Drops a '\r' from each line and then the empty lines at the end, so "a\r\nb\r\n" gives two
// lines. The parsers depend on this because they require exact line counts.
std::vector<std::string> Lines(std::string_view text) {
  std::vector<std::string> out;
  for (auto& l : base::Split(text, "\n")) {
    std::string line = l;
    if (line.ends_with('\r')) line.pop_back();
    out.push_back(std::move(line));
  }
  while (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

// Undoes the outer base64 layer, which wraps the whole file's text; the key and signature lines
// inside carry a second layer that the parsers decode.
base::Result<std::string> DecodeText(std::string_view b64, std::string_view what) {
  auto decoded = base::Base64Decode(base::TrimSpace(b64));
  if (!decoded) return std::unexpected(decoded.error());
  if (!base::utf8::Valid(*decoded))
    return base::Failf("{} is not valid UTF-8: {}; it must be the contents of the {} file generated when packaging",
                       what, base::Quote(b64), what);
  return decoded;
}

base::Result<PublicKey> ParsePublicKey(std::string_view b64) {
  auto text = DecodeText(b64, "public key");
  if (!text) return std::unexpected(text.error());
  auto lines = Lines(*text);
  if (lines.size() != 2 || !lines[0].starts_with("untrusted comment:")) return base::Fail(std::string(kInvalid));
  auto raw = base::Base64Decode(lines[1]);
  // 42 bytes are 2 of algorithm, 8 of key id and 32 of key. Checking the size first keeps the
  // substr calls below in range.
  if (!raw || raw->size() != 42) return base::Fail(std::string(kInvalid));
  if (raw->substr(0, 2) != "Ed") return base::Fail("Unexpected signature algorithm");
  return PublicKey{raw->substr(2, 8), raw->substr(10, 32)};
}

base::Result<Signature> ParseSignature(std::string_view b64) {
  auto text = DecodeText(b64, "signature");
  if (!text) return std::unexpected(text.error());
  auto lines = Lines(*text);
  constexpr std::string_view kTrusted = "trusted comment: ";
  if (lines.size() != 4 || !lines[0].starts_with("untrusted comment:") || !lines[2].starts_with(kTrusted))
    return base::Fail(std::string(kInvalid));
  auto sigLine = base::Base64Decode(lines[1]);
  auto global = base::Base64Decode(lines[3]);
  // The signature line holds 2 + 8 + 64 = 74 bytes: algorithm, key id, signature. The global
  // signature is a bare 64 bytes with no header.
  if (!sigLine || sigLine->size() != 74 || !global || global->size() != 64) return base::Fail(std::string(kInvalid));
  Signature s;
  std::string alg = sigLine->substr(0, 2);
  if (alg == "ED")
    s.prehashed = true;
  else if (alg != "Ed")
    return base::Fail("Unexpected signature algorithm");
  s.keyId = sigLine->substr(2, 8);
  s.sig = sigLine->substr(10, 64);
  s.trustedComment = lines[2].substr(kTrusted.size());
  s.globalSig = *global;
  return s;
}

// Ed25519 does its own hashing, so no digest is named at init and the message must go through the
// one-shot EVP_DigestVerify. Only a return of 1 means valid; 0 and negative values are failures.
bool Ed25519Verify(const std::string& key, std::string_view message, const std::string& sig) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                                  key.size()),
      EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!pkey || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

std::string Blake2b512(std::string_view data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md.data(), &len, EVP_blake2b512(), nullptr);
  return std::string(reinterpret_cast<char*>(md.data()), len);
}

}  // namespace

base::Status VerifyMinisign(std::string_view data, std::string_view signatureB64, std::string_view pubkeyB64) {
  auto key = ParsePublicKey(pubkeyB64);
  if (!key) return std::unexpected(key.error());
  auto sig = ParseSignature(signatureB64);
  if (!sig) return std::unexpected(sig.error());
  // Gives a wrong key its own message. Matching ids prove nothing by themselves; the checks below
  // decide.
  if (sig->keyId != key->keyId)
    return base::Fail("The signature was created with a different key than the one provided");
  // Declared outside the if because signedBytes may point into it until the verification is done.
  std::string digest;
  std::string_view signedBytes = data;
  if (sig->prehashed) {
    digest = Blake2b512(data);
    signedBytes = digest;
  }
  // The second check covers the 64 signature bytes followed by the trusted comment without its
  // prefix, so a changed comment fails even when the package is intact.
  if (!Ed25519Verify(key->key, signedBytes, sig->sig) ||
      !Ed25519Verify(key->key, sig->sig + sig->trustedComment, sig->globalSig))
    return base::Fail("The signature verification failed");
  return base::Ok();
}

}  // namespace corvd::desktop::update
