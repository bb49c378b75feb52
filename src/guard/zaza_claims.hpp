#pragma once
// The claims of the guard's tokens and what the guard knows of one ZAZA caller. Capability
// tokens (handed out by the ZAZA initialize) and the sign-in server's access tokens carry the
// same claims and pass the same check (ValidateZAZAToken), so either one makes a ZAZA caller.
#include <boost/json/object.hpp>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace corvd::guard {

class ZAZAKeyStore;

inline constexpr std::string_view kZAZAVersion = "0.1";

struct ZAZAAgentClaim {
  std::string SessionID;
  int64_t Depth = 0;
};

struct ZAZAClaims {
  std::string Issuer;
  std::string Subject;
  std::vector<std::string> Audience;
  std::optional<int64_t> ExpiresAt;  // whole seconds since 1970
  std::optional<int64_t> NotBefore;
  std::optional<int64_t> IssuedAt;
  std::string ID;  // "jti"
  std::string ZAZAVersion;
  // Tool name to mode; null when absent. std::map keeps the members in sorted order.
  std::optional<std::map<std::string, std::string>> MCPCapabilities;
  std::optional<ZAZAAgentClaim> Agent;
  int64_t AccountabilityTier = 0;
  // Claims beyond these (an access token's "email", "scope", ...), written after them.
  boost::json::object Extra;
};

// The JSON of the claims: registered claims left out when empty, "aud" always a list,
// "mcp_capabilities" null when absent, the tier left out when 0.
boost::json::object ToJSON(const ZAZAClaims& c);
// The claims read back from a verified token's payload; unknown members go to Extra.
base::Result<ZAZAClaims> ClaimsFromJSON(const boost::json::object& o);
// A text claim ("email"), "" when it is absent or no text.
std::string ExtraText(const ZAZAClaims& c, std::string_view name);

// Who a token speaks for: "<provider>\n<subject>" of the person a sign-in named (an access
// token's own subject, or the one a capability token carries on), "gateway\n<fingerprint>" of
// a trusted gateway; "" for an anonymous caller, whose token is its own session.
std::string IdentityOf(const ZAZAClaims& c);
// The claims that carry that identity on into a capability token minted for the token's
// holder (none for an anonymous caller).
boost::json::object IdentityClaims(const ZAZAClaims& c);

// Whole seconds since 1970, now.
int64_t NowUnixSeconds();
// "" when the claims' times hold now ("exp", required or only when present, in the future;
// "nbf", when present, passed), else why not.
std::string TimesInvalid(const ZAZAClaims& c, bool requireExp);

// Verifies a compact token with the guard's current key: ES256 only, "exp" required and in the
// future, "nbf" (when present) passed; issuer, audience and subject are not tested. Errors:
// "zaza: validate capability token: …"; every token fails without a key store.
base::Result<ZAZAClaims> ValidateZAZAToken(const ZAZAKeyStore* keys, std::string_view token);

// What the guard knows of one ZAZA caller.
struct ZAZASession {
  bool IsZAZA = false;
  std::string CapabilityToken;
  std::optional<ZAZAClaims> Claims;
  std::string SessionID;
  int64_t AccountabilityTier = 0;
  std::string ServerID;
  std::string RulesetID;
  bool IsOAuth = false;
  std::string Subject;
  std::string Email;
  bool IsTOFUTrusted = false;
};

// The token of an "Authorization" value whose scheme is "Bearer" in any case, the spacing
// around it taken off; nullopt for another scheme, or none.
std::optional<std::string_view> BearerToken(std::string_view authorization);

// The session of a caller whose "Authorization" header carries a token the guard's key
// accepts: ZAZA, session id = "jti", tier 0. nullopt for anything else (no header, another
// scheme, a refused token).
std::optional<ZAZASession> SessionFromAuthorization(const ZAZAKeyStore* keys, std::string_view authorization,
                                                    std::string_view serverID, std::string_view rulesetID);

}  // namespace corvd::guard
