#pragma once
// CGPKeyStore: the gateway's long-lived P-256 identity key ("Gate Identity Key (CGP)"), kept
// in one PEM file in the data folder. It publishes its public half as a JSON Web Key Set and
// signs JSON Web Tokens with ES256 (the approval tokens of approved calls, the identity
// assertions on requests to ZAZA-capable upstreams). The key never changes once loaded.
#include <boost/json/object.hpp>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "http/request.hpp"
#include "identity/p256.hpp"

namespace corvd::identity {

class CGPKeyStore {
 public:
  ~CGPKeyStore();
  CGPKeyStore(const CGPKeyStore&) = delete;
  CGPKeyStore& operator=(const CGPKeyStore&) = delete;

  // The key id: the first 8 bytes of SHA-256 over the public key's SubjectPublicKeyInfo DER,
  // as 16 lower-case hexadecimal digits.
  std::string Kid() const;
  std::string Fingerprint() const { return Kid(); }
  // The public key as SubjectPublicKeyInfo DER.
  std::string PublicKeyDER() const;
  // The private key as SEC1 DER (what the key file holds).
  std::string PrivateKeyDER() const;
  JWK PublicJWK() const;
  const std::string& PemPath() const { return pemPath_; }

  // The compact JWS of the claims: header {"alg":"ES256","typ":"JWT"}, payload the claims'
  // JSON, signature r||s (64 bytes). Fails for a key that is not on P-256.
  base::Result<std::string> Sign(const boost::json::object& claims) const;

  // Answers {"keys":[<the JWK>]} and a line feed.
  void JWKSHandler(http::ResponseWriter& w, http::Request& r) const;

 private:
  friend base::Result<std::unique_ptr<CGPKeyStore>> NewCGPKeyStore(const std::string& pemPath);
  CGPKeyStore(P256Key key, std::string kid, std::string pemPath);

  mutable std::shared_mutex mu_;
  P256Key privKey_;
  std::string kid_;
  std::string pemPath_;
};

// Loads the key from pemPath, or generates one and writes it there (0600, folder 0700) when
// the file cannot be stat'ed. A file that is there but unusable is never replaced.
base::Result<std::unique_ptr<CGPKeyStore>> NewCGPKeyStore(const std::string& pemPath);

// x or y padded on the left with zero bytes to 32 bytes; longer values unchanged.
inline std::string cgpLeftPad(std::string_view bigEndian) {
  return leftPad(bigEndian, 32);
}

}  // namespace corvd::identity
