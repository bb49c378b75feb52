#pragma once
// The claims of the guard's own that its tokens carry beside the identity: the ruleset that
// governs the caller's tools and the sign-in provider's issuer (the token's own issuer is the
// guard). Clients treat the tokens as opaque.
#include <string_view>

namespace corvd::guard {

inline constexpr std::string_view kRulesetClaim = "corvd_ruleset";
inline constexpr std::string_view kIdpIssuerClaim = "corvd_idp_iss";
// A capability token minted for a signed-in person carries the person on (the provider's issuer
// above and the subject there); one minted for a trusted gateway carries the gateway's key
// fingerprint. So every token of one person is one caller, however often it signed in.
inline constexpr std::string_view kIdpSubjectClaim = "corvd_idp_sub";
inline constexpr std::string_view kGatewayClaim = "corvd_gateway";

}  // namespace corvd::guard
