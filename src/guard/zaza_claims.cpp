/*
 * Turns the JSON payload of a capability token into typed claims and back, and derives from the
 * claims who the caller is. SessionFromAuthorization runs the whole path: BearerToken cuts the
 * token out of the header, ValidateZAZAToken has the key store verify it, ClaimsFromJSON fills the
 * fields and TimesInvalid checks the clock. Claims without a field of their own travel in Extra,
 * which is where the identity functions look first. Nothing here keeps state between calls; the
 * key store is passed in.
 */
#include "guard/zaza_claims.hpp"

#include <chrono>

#include "base/strings.hpp"
#include "guard/identity_claims.hpp"
#include "guard/zaza_keys.hpp"
#include "team/jwt_claims.hpp"

namespace corvd::guard {

namespace json = boost::json;

namespace {

// A fraction is dropped: 1700000000.9 gives 1700000000. For anything but a number the caller
// decides: a time claim then fails the token, while depth and tier fall back to 0.
std::optional<int64_t> Seconds(const json::value& v) {
  if (v.is_int64()) return v.get_int64();
  if (v.is_uint64()) return static_cast<int64_t>(v.get_uint64());
  if (v.is_double()) return static_cast<int64_t>(v.get_double());
  return std::nullopt;
}

// The claims ClaimsFromJSON reads into fields. A claim given a field must be listed here too, or
// it also lands in Extra, and ToJSON, which writes Extra last, puts that copy over the field's
// value.
constexpr std::string_view kKnown[] = {"iss",
                                       "sub",
                                       "aud",
                                       "exp",
                                       "nbf",
                                       "iat",
                                       "jti",
                                       "zaza_version",
                                       "mcp_capabilities",
                                       "zaza_agent",
                                       "zaza_accountability_tier"};

bool IsKnown(std::string_view k) {
  for (auto n : kKnown)
    if (n == k) return true;
  return false;
}

}  // namespace

// Unset claims are left out, except zaza_version and mcp_capabilities, which are written
// regardless. An audience read as the single text "a" comes back as the list ["a"].
json::object ToJSON(const ZAZAClaims& c) {
  json::object o;
  if (!c.Issuer.empty()) o["iss"] = c.Issuer;
  if (!c.Subject.empty()) o["sub"] = c.Subject;
  if (!c.Audience.empty()) {
    json::array aud;
    for (const auto& a : c.Audience) aud.emplace_back(a);
    o["aud"] = std::move(aud);
  }
  if (c.ExpiresAt) o["exp"] = *c.ExpiresAt;
  if (c.NotBefore) o["nbf"] = *c.NotBefore;
  if (c.IssuedAt) o["iat"] = *c.IssuedAt;
  if (!c.ID.empty()) o["jti"] = c.ID;
  o["zaza_version"] = c.ZAZAVersion;
  if (c.MCPCapabilities) {
    json::object caps;
    for (const auto& [tool, mode] : *c.MCPCapabilities) caps[tool] = mode;
    o["mcp_capabilities"] = std::move(caps);
  } else {
    // Null keeps "no capabilities claim" apart from an empty set; ClaimsFromJSON reads it back as
    // unset.
    o["mcp_capabilities"] = nullptr;
  }
  if (c.Agent) o["zaza_agent"] = json::object{{"session_id", c.Agent->SessionID}, {"depth", c.Agent->Depth}};
  if (c.AccountabilityTier != 0) o["zaza_accountability_tier"] = c.AccountabilityTier;
  for (const auto& kv : c.Extra) o[kv.key()] = kv.value();
  return o;
}

// Strict about aud and the three times, where a wrong type fails the token; a malformed
// capability, agent or tier claim is dropped or read as its default instead.
base::Result<ZAZAClaims> ClaimsFromJSON(const json::object& o) {
  ZAZAClaims c;
  auto text = [&](std::string_view k) { return team::ClaimText(o, k); };
  c.Issuer = text("iss");
  c.Subject = text("sub");
  c.ID = text("jti");
  c.ZAZAVersion = text("zaza_version");
  if (const auto* aud = o.if_contains("aud")) {
    if (aud->is_string()) {
      c.Audience.emplace_back(aud->as_string());
    } else if (aud->is_array()) {
      for (const auto& a : aud->as_array()) {
        if (!a.is_string()) return base::Fail("token has invalid claims: aud is not a list of texts");
        c.Audience.emplace_back(a.as_string());
      }
    } else if (!aud->is_null()) {
      return base::Fail("token has invalid claims: invalid aud");
    }
  }
  // Each field points into c, so the loop fills the claims directly. Null counts as absent.
  for (auto [name, field] : {std::pair{"exp", &c.ExpiresAt}, {"nbf", &c.NotBefore}, {"iat", &c.IssuedAt}}) {
    const auto* v = o.if_contains(name);
    if (!v || v->is_null()) continue;
    *field = Seconds(*v);
    if (!*field) return base::Failf("token has invalid claims: {} is not a number", name);
  }
  // {"read": "allow", "write": 1} keeps only read. An object with no usable entry still leaves the
  // map set but empty, which differs from no claim at all.
  if (const auto* caps = o.if_contains("mcp_capabilities"); caps && caps->is_object()) {
    c.MCPCapabilities.emplace();
    for (const auto& kv : caps->as_object())
      if (kv.value().is_string()) (*c.MCPCapabilities)[std::string(kv.key())] = std::string(kv.value().as_string());
  }
  if (const auto* a = o.if_contains("zaza_agent"); a && a->is_object()) {
    ZAZAAgentClaim agent;
    if (const auto* s = a->as_object().if_contains("session_id"); s && s->is_string()) agent.SessionID = s->as_string();
    if (const auto* d = a->as_object().if_contains("depth")) agent.Depth = Seconds(*d).value_or(0);
    c.Agent = agent;
  }
  if (const auto* t = o.if_contains("zaza_accountability_tier")) c.AccountabilityTier = Seconds(*t).value_or(0);
  for (const auto& kv : o)
    if (!IsKnown(kv.key())) c.Extra[kv.key()] = kv.value();
  return c;
}

// A missing claim and one that is not a text both give "", so callers need only test for empty.
std::string ExtraText(const ZAZAClaims& c, std::string_view name) {
  const auto* v = c.Extra.if_contains(name);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

// A gateway claim wins over any subject. Otherwise issuer "idp" and subject "u1" give "idp\nu1",
// or "\nu1" without an issuer. Empty means no identity: a sub of "anonymous" names nobody.
std::string IdentityOf(const ZAZAClaims& c) {
  if (auto gateway = ExtraText(c, kGatewayClaim); !gateway.empty()) return "gateway\n" + gateway;
  std::string subject = ExtraText(c, kIdpSubjectClaim);
  if (subject.empty() && c.Subject != "anonymous") subject = c.Subject;
  if (subject.empty()) return {};
  return ExtraText(c, kIdpIssuerClaim) + "\n" + subject;
}

// Picks by the same order as IdentityOf, so change the two together: claims carrying this object
// in Extra yield the same identity. A subject taken from sub is written under the identity
// provider's claim name.
boost::json::object IdentityClaims(const ZAZAClaims& c) {
  boost::json::object o;
  if (auto gateway = ExtraText(c, kGatewayClaim); !gateway.empty()) {
    o[kGatewayClaim] = gateway;
    return o;
  }
  std::string subject = ExtraText(c, kIdpSubjectClaim);
  if (subject.empty() && c.Subject != "anonymous") subject = c.Subject;
  if (subject.empty()) return o;
  if (auto issuer = ExtraText(c, kIdpIssuerClaim); !issuer.empty()) o[kIdpIssuerClaim] = issuer;
  o[kIdpSubjectClaim] = subject;
  return o;
}

int64_t NowUnixSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Returns the reason, or "" when the times pass. With now at 1000, an exp of 1000 is already
// expired and 1001 passes, while an nbf of 1000 is already valid; there is no leeway for clock
// skew.
std::string TimesInvalid(const ZAZAClaims& c, bool requireExp) {
  const int64_t now = NowUnixSeconds();
  if (!c.ExpiresAt) return requireExp ? "token is missing required claim: exp" : "";
  if (*c.ExpiresAt <= now) return "token is expired";
  if (c.NotBefore && *c.NotBefore > now) return "token is not valid yet";
  return "";
}

// Claims are read only from the payload VerifyES256 returns, so nothing in a token that fails
// there is interpreted. An exp is required.
base::Result<ZAZAClaims> ValidateZAZAToken(const ZAZAKeyStore* keys, std::string_view token) {
  constexpr std::string_view kPrefix = "zaza: validate capability token";
  if (!keys) return base::Failf("{}: key store not configured", kPrefix);
  auto payload = keys->VerifyES256(token);
  if (!payload) return base::WrapFail(kPrefix, payload.error());
  auto claims = ClaimsFromJSON(*payload);
  if (!claims) return base::WrapFail(kPrefix, claims.error());
  if (auto why = TimesInvalid(*claims, true); !why.empty())
    return base::Failf("{}: token has invalid claims: {}", kPrefix, why);
  return claims;
}

std::optional<std::string_view> BearerToken(std::string_view authorization) {
  std::string_view a = base::TrimSpace(authorization);
  // Seven characters are the scheme and one separator; testing the size first keeps a[6] in range
  // for a bare "Bearer".
  if (a.size() < 7 || !base::EqualFold(a.substr(0, 6), "Bearer") || (a[6] != ' ' && a[6] != '\t')) return std::nullopt;
  std::string_view token = base::TrimSpace(a.substr(7));
  if (token.empty()) return std::nullopt;
  return token;
}

// Every failure gives nullopt and its reason is dropped; a caller that needs the reason calls
// ValidateZAZAToken itself.
std::optional<ZAZASession> SessionFromAuthorization(const ZAZAKeyStore* keys, std::string_view authorization,
                                                    std::string_view serverID, std::string_view rulesetID) {
  auto bearer = BearerToken(authorization);
  if (!bearer) return std::nullopt;
  std::string token(*bearer);
  auto claims = ValidateZAZAToken(keys, token);
  if (!claims) return std::nullopt;
  ZAZASession s;
  s.IsZAZA = true;
  s.CapabilityToken = std::move(token);
  s.SessionID = claims->ID;
  s.Subject = claims->Subject;
  s.Email = ExtraText(*claims, "email");
  // Moved only after ID, subject and email have been read from it.
  s.Claims = std::move(*claims);
  s.ServerID = serverID;
  s.RulesetID = rulesetID;
  return s;
}

}  // namespace corvd::guard
