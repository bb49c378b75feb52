// Who a credential names: the bearer token out of an "Authorization" value in any spelling, and
// the person or gateway a token speaks for, carried on into the capability tokens minted for it.
#include <gtest/gtest.h>

#include "guard/identity_claims.hpp"
#include "guard/zaza_claims.hpp"

namespace corvd::guard {
namespace {

TEST(BearerToken, SchemeInAnyCaseAndSpacingIgnored) {
  struct Case {
    std::string authorization;
    std::optional<std::string> token;
  };
  for (const auto& c : std::vector<Case>{
           {"Bearer abc", "abc"},
           {"bearer abc", "abc"},
           {"BEARER\tabc", "abc"},
           {"  Bearer    abc  ", "abc"},
           {"Bearer", std::nullopt},
           {"Bearer   ", std::nullopt},
           {"Bearerabc", std::nullopt},
           {"Basic abc", std::nullopt},
           {"", std::nullopt},
       }) {
    auto got = BearerToken(c.authorization);
    EXPECT_EQ(got ? std::optional<std::string>(std::string(*got)) : std::nullopt, c.token) << c.authorization;
  }
}

TEST(IdentityOf, APersonOrAGatewayAndNoOneForAnAnonymousCaller) {
  ZAZAClaims access;  // an access token of the sign-in server
  access.Subject = "4242";
  access.ID = "jti-1";
  access.Extra[kIdpIssuerClaim] = "https://github.com";
  ZAZAClaims refreshed = access;
  refreshed.ID = "jti-2";
  ZAZAClaims anonymous;  // a capability token of an anonymous caller
  anonymous.Subject = "anonymous";
  anonymous.ID = "jti-3";
  ZAZAClaims gateway = anonymous;
  gateway.Extra[kGatewayClaim] = "SHA256:ab";

  EXPECT_EQ(IdentityOf(access), "https://github.com\n4242");
  EXPECT_EQ(IdentityOf(refreshed), IdentityOf(access));
  EXPECT_EQ(IdentityOf(anonymous), "");
  EXPECT_EQ(IdentityOf(gateway), "gateway\nSHA256:ab");
  ZAZAClaims other = access;
  other.Extra[kIdpIssuerClaim] = "https://accounts.google.com";
  EXPECT_NE(IdentityOf(other), IdentityOf(access));

  // A capability token minted for each holder names the same identity, under "anonymous".
  for (const auto* holder : {&access, &gateway, &anonymous}) {
    ZAZAClaims minted = anonymous;
    minted.ID = "jti-9";
    for (const auto& kv : IdentityClaims(*holder)) minted.Extra[kv.key()] = kv.value();
    EXPECT_EQ(IdentityOf(minted), IdentityOf(*holder));
    EXPECT_EQ(minted.Subject, "anonymous");
  }
}

}  // namespace
}  // namespace corvd::guard
