/*
 * Creates, loads and writes P-256 keys with OpenSSL and gives them the forms JOSE needs: a JWK,
 * its thumbprint and fixed-length ES256 signatures. Thumbprint hashes the exact text of PublicJwk,
 * and both halves of a signature and the key's coordinates are padded to 32 bytes.
 */
#include "acme/keys.hpp"

#include <fmt/format.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include "acme/key_impl.hpp"
#include "base/encoding.hpp"

namespace corvd::acme {

EcKey::EcKey(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted here, where Impl is complete, because unique_ptr needs the full type to delete it.
EcKey::~EcKey() = default;
EcKey::EcKey(EcKey&&) noexcept = default;
EcKey& EcKey::operator=(EcKey&&) noexcept = default;

base::Result<EcKey> EcKey::Generate() {
  auto impl = std::make_unique<Impl>();
  impl->pkey = EVP_EC_gen("P-256");
  if (!impl->pkey) return base::Failf("acme: generate key: {}", OpenSslErrors());
  return EcKey(std::move(impl));
}

base::Result<EcKey> EcKey::FromPem(std::string_view pem) {
  BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  auto impl = std::make_unique<Impl>();
  impl->pkey = PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  if (!impl->pkey) return base::Failf("acme: read key: {}", OpenSslErrors());
  // OpenSSL reports P-256 under the name prime256v1. A key without a group, such as RSA, fails the
  // lookup and gets the same error; clearing the queue keeps that failure out of a later message.
  char group[64] = {};
  if (EVP_PKEY_get_utf8_string_param(impl->pkey, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, nullptr) != 1 ||
      std::string_view(group) != "prime256v1") {
    ERR_clear_error();
    return base::Fail("acme: read key: not a P-256 key");
  }
  return EcKey(std::move(impl));
}

std::string EcKey::PrivatePem() const {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(b, impl_->pkey, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  // data points into the BIO's own buffer, so it is copied before the BIO is freed.
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(b);
  return out;
}

namespace {
std::string Coordinate(EVP_PKEY* pkey, const char* name) {
  BIGNUM* bn = nullptr;
  EVP_PKEY_get_bn_param(pkey, name, &bn);
  unsigned char buf[32] = {};
  // Pads on the left: a coordinate whose value fits in 31 bytes still yields 32, with a zero in
  // front, as a JWK requires.
  if (bn) BN_bn2binpad(bn, buf, sizeof buf);
  BN_free(bn);
  return base::Base64URLEncode(std::string_view(reinterpret_cast<const char*>(buf), sizeof buf));
}
}  // namespace

std::string EcKey::PublicJwk() const {
  // Member order and the lack of spaces matter: the authority computes the thumbprint over this
  // same form, and any change would make key authorizations mismatch. Doubled braces are fmt's
  // escape for one.
  return fmt::format(R"({{"crv":"P-256","kty":"EC","x":"{}","y":"{}"}})",
                     Coordinate(impl_->pkey, OSSL_PKEY_PARAM_EC_PUB_X),
                     Coordinate(impl_->pkey, OSSL_PKEY_PARAM_EC_PUB_Y));
}

std::string EcKey::Thumbprint() const {
  return base::Base64URLEncode(base::BytesView(base::Sha256(PublicJwk())));
}

base::Result<std::string> EcKey::SignES256(std::string_view data) const {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  std::string der(128, '\0');
  // Holds the buffer's capacity going in and the signature's real length coming out.
  std::size_t len = der.size();
  bool ok = md && EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, impl_->pkey) == 1 &&
            EVP_DigestSign(md, reinterpret_cast<unsigned char*>(der.data()), &len,
                           reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
  EVP_MD_CTX_free(md);
  if (!ok) return base::Failf("acme: sign: {}", OpenSslErrors());
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  // OpenSSL signs in DER, whose length varies, while JOSE wants r and s as 32 bytes each. The
  // parser advances p, hence a pointer separate from der; r and s stay owned by sig.
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(len));
  if (!sig) return base::Failf("acme: sign: {}", OpenSslErrors());
  unsigned char rs[64] = {};
  BN_bn2binpad(ECDSA_SIG_get0_r(sig), rs, 32);
  BN_bn2binpad(ECDSA_SIG_get0_s(sig), rs + 32, 32);
  ECDSA_SIG_free(sig);
  return std::string(reinterpret_cast<const char*>(rs), sizeof rs);
}

}  // namespace corvd::acme
