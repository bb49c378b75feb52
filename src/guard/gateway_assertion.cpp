// Checking a gateway's identity assertion. It names its key only by fingerprint and carries no
// public key, so the keys that can have signed it are recovered from the signature itself and
// the one with the claimed fingerprint must verify it.
#include <chrono>

#include "base/encoding.hpp"
#include "guard/tofu_store.hpp"
#include "guard/zaza_claims.hpp"
#include "identity/p256.hpp"
#include "team/jwt_claims.hpp"

namespace corvd::guard {

std::string ClaimedFingerprint(std::string_view token) {
  auto jws = identity::SplitJWS(token);
  return jws ? team::ClaimText(jws->claims, "gate_fingerprint") : std::string();
}

base::Result<GatewayIdentity> FingerprintFromJWT(std::string_view token) {
  auto jws = identity::SplitJWS(token);
  if (!jws) return base::WrapFail("tofu: parse jwt", jws.error());
  if (team::ClaimText(jws->header, "alg") != "ES256") return base::Fail("tofu: unexpected signing method");
  std::string fp = team::ClaimText(jws->claims, "gate_fingerprint");
  if (fp.empty()) return base::Fail("tofu: gate_fingerprint missing");

  auto candidates = identity::RecoverP256PublicKeys(base::Sha256(jws->signingInput), jws->signature);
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
  if (exp->to_number<double>() <= static_cast<double>(NowUnixSeconds())) return base::Fail("tofu: assertion expired");

  GatewayIdentity id{.fingerprint = fp};
  id.claimedIdentity = team::ClaimText(jws->claims, "gate_identity");
  if (id.claimedIdentity.empty()) id.claimedIdentity = team::ClaimText(jws->claims, "iss");
  return id;
}

}  // namespace corvd::guard
