/*
 * Keeps one P-256 signing key with its id, loaded from or created in a PEM file, and uses it to
 * sign claims and to publish the public half as a key set. The accessors read the key under a
 * shared lock, so they can run side by side.
 */
#include "identity/cgp_keys.hpp"

#include <mutex>

#include "base/json.hpp"
#include "http/response_writer.hpp"

namespace corvd::identity {

CGPKeyStore::CGPKeyStore(P256Key key, std::string kid, std::string pemPath)
    : privKey_(std::move(key)), kid_(std::move(kid)), pemPath_(std::move(pemPath)) {}

CGPKeyStore::~CGPKeyStore() = default;

std::string CGPKeyStore::Kid() const {
  std::shared_lock lk(mu_);
  return kid_;
}

std::string CGPKeyStore::PublicKeyDER() const {
  std::shared_lock lk(mu_);
  auto der = privKey_.SpkiDER();
  // A failed encoding comes back as an empty string, with the error dropped.
  return der ? *der : std::string();
}

std::string CGPKeyStore::PrivateKeyDER() const {
  std::shared_lock lk(mu_);
  auto der = privKey_.Sec1DER();
  return der ? *der : std::string();
}

JWK CGPKeyStore::PublicJWK() const {
  std::shared_lock lk(mu_);
  return privKey_.PublicJWK(kid_);
}

base::Result<std::string> CGPKeyStore::Sign(const boost::json::object& claims) const {
  std::shared_lock lk(mu_);
  auto token = privKey_.SignJWT(claims);
  if (!token) return base::WrapFail("cgp_keys: sign", token.error());
  return token;
}

void CGPKeyStore::JWKSHandler(http::ResponseWriter& w, http::Request&) const {
  boost::json::array keys;
  // PublicJWK takes and releases the lock itself, so it is not held while the reply is written.
  keys.emplace_back(ToJson(PublicJWK()));
  boost::json::object set;
  set["keys"] = std::move(keys);
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  (void)w.Write(base::json::MarshalLine(set));
}

base::Result<std::unique_ptr<CGPKeyStore>> NewCGPKeyStore(const std::string& pemPath) {
  auto key = LoadOrCreateKeyFile(pemPath, "cgp_keys");
  if (!key) return std::unexpected(key.error());
  // Taken before the key is moved into the store, since a moved-from key could no longer give its
  // id.
  std::string kid = key->Kid();
  return std::unique_ptr<CGPKeyStore>(new CGPKeyStore(std::move(*key), std::move(kid), pemPath));
}

}  // namespace corvd::identity
