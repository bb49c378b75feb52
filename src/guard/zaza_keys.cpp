/*
 * Holds one signing key behind a reader lock and keeps a bounded memory of tokens whose signature
 * has already checked out. A verification looks in that memory first, and only on a miss splits
 * the token, checks its algorithm and tests the signature with the current key. Expiry is not
 * looked at on either path, so callers must test the times themselves on each use. Key and memory
 * have separate locks, and no method here holds both at once.
 */
#include "guard/zaza_keys.hpp"

#include <mutex>

#include "base/json.hpp"

namespace corvd::guard {

namespace {
constexpr std::string_view kPrefix = "zaza_keys";
// Verified tokens remembered; past this many, or this many bytes, the memory starts over.
constexpr std::size_t kVerifiedLimit = 4096;
constexpr std::size_t kVerifiedBytes = 16 << 20;

// What one remembered token holds: the token text as the key, and its claims parsed, which
// take a few times the bytes of their encoded form.
std::size_t EntryBytes(std::string_view token) {
  // An estimate, not a measurement: a 1000-byte token counts as 4256 bytes. At 960 bytes a token
  // counts 4096, where both limits are reached together; longer ones hit the byte limit first.
  return 256 + token.size() * 4;
}
}  // namespace

// kid_ is read from the member privKey_, not from the moved-out parameter; this relies on privKey_
// being declared before kid_.
ZAZAKeyStore::ZAZAKeyStore(identity::P256Key key, std::string pemPath)
    : privKey_(std::move(key)), kid_(privKey_.Kid()), pemPath_(std::move(pemPath)) {}

base::Result<std::unique_ptr<ZAZAKeyStore>> ZAZAKeyStore::New(const std::string& pemPath) {
  auto key = identity::LoadOrCreateKeyFile(pemPath, kPrefix);
  if (!key) return std::unexpected(key.error());
  return std::unique_ptr<ZAZAKeyStore>(new ZAZAKeyStore(std::move(*key), pemPath));
}

std::string ZAZAKeyStore::Kid() const {
  std::shared_lock lk(mu_);
  return kid_;
}

JWK ZAZAKeyStore::PublicJWK() const {
  std::shared_lock lk(mu_);
  return privKey_.PublicJWK(kid_);
}

identity::P256Key ZAZAKeyStore::PrivKey() const {
  std::shared_lock lk(mu_);
  return privKey_;
}

base::Result<std::string> ZAZAKeyStore::Sign(const boost::json::object& claims) const {
  std::shared_lock lk(mu_);
  return privKey_.SignJWT(claims);
}

base::Result<std::string> ZAZAKeyStore::SignDER(std::string_view message) const {
  std::shared_lock lk(mu_);
  return privKey_.SignDER(message);
}

base::Result<boost::json::object> ZAZAKeyStore::VerifyES256(std::string_view token) const {
  {
    std::shared_lock lk(verifiedMu_);
    if (auto it = verified_.find(std::string(token)); it != verified_.end()) return it->second;
  }
  auto jws = identity::SplitJWS(token);
  if (!jws) return base::WrapFail("token is malformed", jws.error());
  const auto* alg = jws->header.if_contains("alg");
  if (!alg || !alg->is_string() || alg->as_string() != "ES256") return base::Fail("unexpected signing method");
  bool ok;
  {
    std::shared_lock lk(mu_);
    ok = privKey_.VerifyRS(jws->signingInput, jws->signature);
  }
  if (!ok) return base::Fail("token signature is invalid");
  const std::size_t bytes = EntryBytes(token);
  // The cut is 1 MiB counted, so a token over 262080 bytes is verified afresh each time and cannot
  // push out the rest.
  if (bytes > kVerifiedBytes / 16) return std::move(jws->claims);  // too big to be worth keeping
  std::unique_lock lk(verifiedMu_);
  if (verified_.size() >= kVerifiedLimit || verifiedBytes_ + bytes > kVerifiedBytes) {
    verified_.clear();
    verifiedBytes_ = 0;
  }
  // Another thread may have stored the same token since the lookup; emplace then inserts nothing,
  // and its bytes must not be counted twice.
  if (verified_.emplace(std::string(token), jws->claims).second) verifiedBytes_ += bytes;
  return std::move(jws->claims);
}

std::size_t ZAZAKeyStore::RememberedBytes() const {
  std::shared_lock lk(verifiedMu_);
  return verifiedBytes_;
}

void ZAZAKeyStore::JWKSHandler(http::ResponseWriter& w, http::Request&) const {
  boost::json::array keys;
  keys.emplace_back(identity::ToJson(PublicJWK()));
  boost::json::object set;
  set["keys"] = std::move(keys);
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  (void)w.Write(base::json::MarshalLine(set));
}

base::Status ZAZAKeyStore::RotateKey() {
  auto key = identity::P256Key::Generate();
  if (!key) return base::WrapFail("zaza_keys: generate new EC key", key.error());
  if (auto st = identity::WriteKeyFile(*key, pemPath_, kPrefix); !st) return st;
  // Taken before the key is moved from below.
  std::string kid = key->Kid();
  {
    std::unique_lock lk(mu_);
    privKey_ = std::move(*key);
    kid_ = std::move(kid);
  }
  std::unique_lock lk(verifiedMu_);
  verified_.clear();
  verifiedBytes_ = 0;
  return base::Ok();
}

}  // namespace corvd::guard
