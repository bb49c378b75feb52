#pragma once
// P-256 keys for the certificate authority's protocol: the account key that signs every
// request (ES256, JOSE form r||s) and the keys of the certificates it issues.
#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace corvd::acme {

class EcKey {
 public:
  struct Impl;
  explicit EcKey(std::unique_ptr<Impl> impl);
  ~EcKey();
  EcKey(EcKey&&) noexcept;
  EcKey& operator=(EcKey&&) noexcept;

  static base::Result<EcKey> Generate();
  static base::Result<EcKey> FromPem(std::string_view pem);

  // PKCS #8 PEM of the private key.
  std::string PrivatePem() const;
  // The public key as a JWK with its members in lexicographic order (the thumbprint's input).
  std::string PublicJwk() const;
  // base64url(SHA-256(PublicJwk())).
  std::string Thumbprint() const;
  // ES256 over data: the 64 bytes r||s.
  base::Result<std::string> SignES256(std::string_view data) const;

  const Impl& impl() const { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvd::acme
