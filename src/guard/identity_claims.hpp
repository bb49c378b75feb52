#pragma once
// The claims of the guard's own that its tokens carry beside the identity: the ruleset that
// governs the caller's tools and the sign-in provider's issuer (the token's own issuer is the
// guard). Clients treat the tokens as opaque.
#include <string_view>

namespace corvd::guard {

inline constexpr std::string_view kRulesetClaim = "corvd_ruleset";
inline constexpr std::string_view kIdpIssuerClaim = "corvd_idp_iss";

}  // namespace corvd::guard
