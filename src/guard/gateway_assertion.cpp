// Checking a gateway's identity assertion. It names its key only by fingerprint and carries no
// public key, so the keys that can have signed it are recovered from the signature itself and
// the one with the claimed fingerprint must verify it.
#include <chrono>

#include "base/encoding.hpp"
#include "guard/tofu_store.hpp"
#include "identity/p256.hpp"

namespace corvd::guard {

namespace {

std::string Text(const boost::json::object& o, std::string_view k) {
  const auto* v = o.if_contains(k);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

}  // namespace

std::string ClaimedFingerprint(std::string_view token) {
  auto jws = identity::SplitJWS(token);
  return jws ? Text(jws->claims, "gate_fingerprint") : std::string();
}

base::Result<GatewayIdentity> FingerprintFromJWT(std::string_view token) {
  auto jws = identity::SplitJWS(token);
  if (!jws) return base::WrapFail("tofu: parse jwt", jws.error());
  if (Text(jws->header, "alg") != "ES256") return base::Fail("tofu: unexpected signing method");
  std::string fp = Text(jws->claims, "gate_fingerprint");
  if (fp.empty()) return base::Fail("tofu: gate_fingerprint missing");

  auto digest = base::Sha256(jws->signingInput);
  std::array<unsigned char, 32> e{};
  std::copy(digest.begin(), digest.end(), e.begin());
  auto candidates = identity::RecoverP256PublicKeys(e, jws->signature);
  if (!candidates) return base::WrapFail("tofu: recover public key", candidates.error());
  bool verified = false;
  for (const auto& key : *candidates) {
    if (key.Kid() == fp && key.VerifyRS(jws->signingInput, jws->signature)) {
      verified = true;
      break;
    }
  }
  if (!verified) return base::Fail("tofu: signature does not match gate_fingerprint");

  const auto* exp = jws->claims.if_contains("exp");
  if (!exp || !exp->is_number()) return base::Fail("tofu: exp missing");
  const double now = static_cast<double>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  if (exp->to_number<double>() <= now) return base::Fail("tofu: assertion expired");

  GatewayIdentity id{.fingerprint = fp};
  id.claimedIdentity = Text(jws->claims, "gate_identity");
  if (id.claimedIdentity.empty()) id.claimedIdentity = Text(jws->claims, "iss");
  return id;
}

}  // namespace corvd::guard
