#pragma once
// ZAZAKeyStore: the guard's one P-256 signing key (guard-signing.pem in the data folder). It
// signs capability tokens, the sign-in server's access tokens and receipts, verifies bearer
// tokens, and publishes its public half at /.well-known/jwks.json. The key file, key id, JWK
// and ES256 forms are the ones the gateway's identity key uses (identity/p256.hpp).
//
// Readers (signing, verifying, the key set) share the lock, so signatures run in parallel; a
// rotation swaps key and key id together under the write lock.
#include <boost/json/object.hpp>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/error.hpp"
#include "http/request.hpp"
#include "http/response_writer.hpp"
#include "identity/p256.hpp"

namespace corvd::guard {

using identity::JWK;

class ZAZAKeyStore {
 public:
  // Loads the key file, or creates it (0600, folder 0700) when it cannot be stat'ed. Errors:
  // "zaza_keys: generate EC key: …", "zaza_keys: read PEM: …", "zaza_keys: no PEM block found
  // in <path>", "zaza_keys: parse EC private key: …" and the write errors of persisting.
  static base::Result<std::unique_ptr<ZAZAKeyStore>> New(const std::string& pemPath);

  std::string Kid() const;
  JWK PublicJWK() const;
  // The current key (private half included); a copy shares the key, so it stays usable after
  // a rotation.
  identity::P256Key PrivKey() const;
  const std::string& PemPath() const { return pemPath_; }

  // A compact ES256 JWT of the claims, header exactly {"alg":"ES256","typ":"JWT"} (no kid).
  base::Result<std::string> Sign(const boost::json::object& claims) const;
  // ECDSA P-256 with SHA-256 over message, as the DER SEQUENCE of r and s.
  base::Result<std::string> SignDER(std::string_view message) const;
  // The claims of a compact JWT whose header names ES256 and whose signature verifies with
  // the current key; nothing else is checked. Tokens that verified are remembered (a client
  // presents its token with every call), until the key changes; the memory is bounded by
  // count and by bytes (16 MiB), so a caller minting large tokens cannot grow it.
  base::Result<boost::json::object> VerifyES256(std::string_view token) const;

  // The bytes the verified tokens remembered are counted at (at most 16 MiB).
  std::size_t RememberedBytes() const;

  // GET /.well-known/jwks.json: 200 {"keys":[<JWK>]} and a line feed.
  void JWKSHandler(http::ResponseWriter& w, http::Request& r) const;

  // A new key, written to the same file first: when that fails the old key stays in use.
  base::Status RotateKey();

 private:
  ZAZAKeyStore(identity::P256Key key, std::string pemPath);
  mutable std::shared_mutex mu_;
  identity::P256Key privKey_;
  std::string kid_;
  std::string pemPath_;
  mutable std::shared_mutex verifiedMu_;
  mutable std::unordered_map<std::string, boost::json::object> verified_;
  mutable std::size_t verifiedBytes_ = 0;  // EntryBytes of what verified_ holds
};

}  // namespace corvd::guard
