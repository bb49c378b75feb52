// The guard's sign-in server end to end, continued: a sign-in forwarded to another browser,
// and an access token that works only at the guard that issued it.
#include <gtest/gtest.h>

#include "guard_oauth_fixture.hpp"

namespace corvd::testing {
namespace {

using namespace oauth_e2e;

TEST_F(GuardOAuth, ASignInForwardedToAnotherBrowserIssuesNothing) {
  StartOAuth();
  std::string attackerClient = Register();
  // What the victim's browser may carry: nothing, the cookie of a sign-in of its own, a forgery.
  auto victimsOwn = Decide(Authorize(AuthorizeQuery(Register(), "github", "v")), "allow");
  ASSERT_EQ(victimsOwn.status, 302);
  const std::string victimCookie = browserCookie_;
  for (const std::string& cookie : {std::string("x=y"), victimCookie, std::string("forged")}) {
    SCOPED_TRACE(cookie);
    auto allowed = Decide(Authorize(AuthorizeQuery(attackerClient, "github")), "allow");
    ASSERT_EQ(allowed.status, 302) << allowed.body;
    std::string set;
    for (const auto& c : allowed.headers.Values("Set-Cookie"))
      if (c.starts_with("corvd_guard_signin_")) set = std::string(c);
    EXPECT_NE(set.find("HttpOnly"), std::string::npos) << set;
    EXPECT_NE(set.find("SameSite=Lax"), std::string::npos) << set;
    EXPECT_NE(set.find("Path=/oauth/"), std::string::npos) << set;
    EXPECT_EQ(set.find("Secure"), std::string::npos) << set;  // plain mode
    const std::string providerLink(allowed.headers.Get("Location"));
    const std::string attackerCookie = browserCookie_;

    // A forgery names the attacker's cookie with a value of its own.
    auto back = ThroughProvider(
        providerLink, "octo",
        cookie == "forged" ? attackerCookie.substr(0, attackerCookie.find('=') + 1) + "forged" : cookie);
    ExpectOAuthError(back, 400, "invalid_request", "sign-in was not started in this browser");
    EXPECT_EQ(back.headers.Get("Location"), "");
    EXPECT_EQ(Query("SELECT COUNT(*) FROM guard_auth_codes"), "0");
    // The browser that started it finishes it, once.
    auto finished = ThroughProvider(providerLink, "octo", attackerCookie);
    EXPECT_EQ(finished.status, 302) << finished.body;
    EXPECT_FALSE(QueryOf(std::string(finished.headers.Get("Location")), "code").empty());
    ExpectOAuthError(ThroughProvider(providerLink, "octo", attackerCookie), 400, "invalid_request",
                     "invalid or expired state");
    Query("DELETE FROM guard_auth_codes");
  }

  // The browser that passed consent finishes its own sign-in.
  auto own = SignIn(attackerClient, "github", "octo");
  EXPECT_EQ(own.status, 302) << own.body;
  EXPECT_FALSE(QueryOf(std::string(own.headers.Get("Location")), "code").empty());
}

// A signed-in token is this guard's: another guard of the same user (same key file, another
// address) and this guard with another upstream refuse it.
TEST_F(GuardOAuth, AnAccessTokenWorksOnlyAtItsOwnGuard) {
  StartOAuth();
  auto tokens = Tokens(Register(), "github", "octo");
  std::string access(tokens.at("access_token").as_string());
  EXPECT_EQ(ToolNames(access).size(), 3u);
  EXPECT_EQ(Stop(), 0);

  StartOAuth();  // another port: another guard's address
  EXPECT_TRUE(ToolNames(access).empty());
  EXPECT_EQ(AsBearer(access, R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{}})").status, 401);
  auto renew =
      Parse(AsBearer(access, R"({"jsonrpc":"2.0","id":"i","method":"initialize","params":{"_zaza":{"version":"0.1"}}})")
                .body);
  EXPECT_EQ(renew.at("error").at("message"), "zaza_tier_insufficient") << base::json::Marshal(renew);
  EXPECT_EQ(Stop(), 0);
}

}  // namespace
}  // namespace corvd::testing
