// Token replies, the authorization URL, validity and the client authentication fall-back.
#include "oauth/token.hpp"

#include <gtest/gtest.h>

#include "oauth/fake_auth_server.hpp"

using namespace corvd;
using corvd::testing::FakeAuthServer;
using namespace std::chrono_literals;

namespace {

// Checks the client side of OAuth tokens in two ways. Reply parsing, validity and the
// authorization URL are plain calls on fixed input, with the time passed in where the parser
// computes an expiry. The refresh tests run against a fake authorization server and then read back
// the requests it recorded, because how many went out, and in what form, is what they are about.
// Those requests share this one background context.
const base::Context kCtx = base::Context::Background();

TEST(TokenReplyTest, Cases) {
  // One time point serves both the calls and the expected values, so expiries can be compared
  // exactly: an expires_in of 60 must give now + 60s to the tick.
  auto now = std::chrono::system_clock::now();
  auto ok = oauth::detail::ParseTokenReply(
      200, "application/json; charset=utf-8",
      R"({"access_token":"a","token_type":"bearer","refresh_token":"r","expires_in":60})", now);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->AccessToken, "a");
  EXPECT_EQ(ok->Type(), "bearer");
  EXPECT_EQ(ok->RefreshToken, "r");
  EXPECT_EQ(*ok->Expiry, now + 60s);

  // A lifetime sent as a JSON string counts like a number. This reply also names no token type, so
  // Type() falls back to "Bearer", while the reply above kept its own lower-case spelling.
  auto textExpiry =
      oauth::detail::ParseTokenReply(200, "application/json", R"({"access_token":"a","expires_in":"30"})", now);
  ASSERT_TRUE(textExpiry);
  EXPECT_EQ(*textExpiry->Expiry, now + 30s);
  EXPECT_EQ(textExpiry->Type(), "Bearer");

  // The content type picks the parser: a form-encoded body ends up in the same fields as a JSON
  // one.
  auto form = oauth::detail::ParseTokenReply(200, "application/x-www-form-urlencoded",
                                             "access_token=f&token_type=bearer&expires_in=10", now);
  ASSERT_TRUE(form);
  EXPECT_EQ(form->AccessToken, "f");
  EXPECT_EQ(*form->Expiry, now + 10s);

  // Zero is read as no expiry given. Taken as now + 0s, it would make the token invalid from the
  // start.
  auto noExpiry =
      oauth::detail::ParseTokenReply(200, "application/json", R"({"access_token":"a","expires_in":0})", now);
  ASSERT_TRUE(noExpiry);
  EXPECT_FALSE(noExpiry->Expiry);

  // An error member decides even when the status is 200, and its description is added only if
  // there is one. Without it, a failing status is reported with the raw body, as for "boom", which
  // is not JSON although it is declared so. A 200 without access_token is a failure of its own.
  struct Bad {
    int status;
    std::string body, message;
  } bad[] = {
      {400, R"({"error":"invalid_grant","error_description":"expired"})", R"(oauth2: "invalid_grant" "expired")"},
      {401, R"({"error":"invalid_client"})", R"(oauth2: "invalid_client")"},
      {200, R"({"error":"invalid_grant"})", R"(oauth2: "invalid_grant")"},
      {500, "boom", "oauth2: cannot fetch token: 500 Internal Server Error\nResponse: boom"},
      {200, R"({"token_type":"Bearer"})", "oauth2: server response missing access_token"},
  };
  for (const auto& b : bad) {
    auto r = oauth::detail::ParseTokenReply(b.status, "application/json", b.body, now);
    ASSERT_FALSE(r) << b.body;
    EXPECT_EQ(r.error().Message(), b.message);
  }
}

TEST(TokenTest, ValidUntilTenSecondsBeforeExpiry) {
  auto now = std::chrono::system_clock::now();
  // A token without an expiry is valid as long as it has an access token at all.
  EXPECT_TRUE((oauth::Token{"a", "", "", std::nullopt}).Valid());
  EXPECT_FALSE((oauth::Token{"", "", "", std::nullopt}).Valid());
  EXPECT_TRUE((oauth::Token{"a", "", "", now + 30s}).Valid());
  // Five seconds are left, but that is inside the ten-second margin, so the token is already
  // refused. Valid() reads the clock itself, a little after now was taken, so the offsets stay
  // well clear of the ten-second edge.
  EXPECT_FALSE((oauth::Token{"a", "", "", now + 5s}).Valid());
  EXPECT_FALSE((oauth::Token{"a", "", "", now - 1s}).Valid());
}

TEST(AuthCodeURLTest, MembersInKeyOrder) {
  oauth::ClientConfig cfg{.ClientID = "cid",
                          .ClientSecret = "",
                          .AuthURL = "https://as.example/authorize",
                          .TokenURL = "",
                          .Scopes = {},
                          .RedirectURL = "http://127.0.0.1:9/callback"};
  // The caller's extra parameters are sorted in among the fixed ones, which puts access_type
  // before client_id. With no scopes, the scope parameter is left out altogether.
  EXPECT_EQ(oauth::AuthCodeURL(cfg, "st", {{"access_type", "offline"}}),
            "https://as.example/authorize?access_type=offline&client_id=cid&redirect_uri=http%3A%2F%2F127.0.0.1%3A9%"
            "2Fcallback&response_type=code&state=st");
  // An endpoint with a query of its own is extended with "&", and its tenant=x stays in front,
  // outside the sorting. The two scopes become one value joined by a space, which is written as
  // "+".
  cfg.AuthURL = "https://as.example/authorize?tenant=x";
  cfg.Scopes = {"read", "write"};
  EXPECT_EQ(oauth::AuthCodeURL(cfg, "st", {}),
            "https://as.example/authorize?tenant=x&client_id=cid&redirect_uri=http%3A%2F%2F127.0.0.1%3A9%2Fcallback&"
            "response_type=code&scope=read+write&state=st");
}

TEST(TokenRequestTest, BasicFirstThenFormAndTheStyleIsRemembered) {
  FakeAuthServer fake;
  // The fake now refuses Basic authentication, so the first refresh needs two requests: a 401 with
  // Basic, then a 200 with the credentials in the form.
  fake.Configure([](auto& k) { k.clientAuth = FakeAuthServer::ClientAuth::FormOnly; });
  fake.AddRefreshToken("r0", "cid");
  oauth::ClientConfig cfg{.ClientID = "cid",
                          .ClientSecret = "sec ret",
                          .AuthURL = "",
                          .TokenURL = fake.BaseURL() + "/token",
                          .Scopes = {},
                          .RedirectURL = ""};
  auto first = oauth::Refresh(kCtx, cfg, "r0");
  ASSERT_TRUE(first) << first.error().Message();
  // Uses the refresh token from the first reply, since the fake rotates them unless a test turns
  // that off.
  auto second = oauth::Refresh(kCtx, cfg, first->RefreshToken);
  ASSERT_TRUE(second) << second.error().Message();
  auto reqs = fake.TokenRequests();
  // Three requests and not four: the second refresh goes straight to the form, because the style
  // that worked is remembered.
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_TRUE(reqs[0].basicAuth);
  EXPECT_EQ(reqs[0].basicUser, "cid");
  // The space in the secret shows that it arrives unchanged through either encoding, here in the
  // Basic header and below in the form.
  EXPECT_EQ(reqs[0].basicPassword, "sec ret");
  EXPECT_EQ(reqs[0].status, 401);
  for (int i : {1, 2}) {
    EXPECT_FALSE(reqs[i].basicAuth);
    EXPECT_EQ(reqs[i].form["client_id"], "cid");
    EXPECT_EQ(reqs[i].form["client_secret"], "sec ret");
    EXPECT_EQ(reqs[i].form["grant_type"], "refresh_token");
    EXPECT_FALSE(reqs[i].form.contains("scope"));
    EXPECT_EQ(reqs[i].status, 200);
  }
}

TEST(TokenRequestTest, PublicClientSendsNoSecretAndBasicIsKeptWhenItWorks) {
  FakeAuthServer fake;
  fake.AddRefreshToken("r0");
  fake.AddRefreshToken("r1");
  oauth::ClientConfig pub{.ClientID = "pub",
                          .ClientSecret = "",
                          .AuthURL = "",
                          .TokenURL = fake.BaseURL() + "/token",
                          .Scopes = {},
                          .RedirectURL = ""};
  ASSERT_TRUE(oauth::Refresh(kCtx, pub, "r0"));
  ASSERT_TRUE(oauth::Refresh(kCtx, pub, "r1"));
  auto reqs = fake.TokenRequests();
  ASSERT_EQ(reqs.size(), 2u);
  // Two refreshes made two requests, so Basic worked at once and was kept. A client without a
  // secret still uses it, with an empty password.
  EXPECT_TRUE(reqs[0].basicAuth && reqs[1].basicAuth);
  EXPECT_EQ(reqs[0].basicPassword, "");

  fake.Configure([](auto& k) { k.clientAuth = FakeAuthServer::ClientAuth::FormOnly; });
  oauth::ClientConfig other = pub;
  other.TokenURL = fake.BaseURL() + "/token?v=2";  // another endpoint: probed afresh
  fake.AddRefreshToken("r2");
  ASSERT_TRUE(oauth::Refresh(kCtx, other, "r2"));
  reqs = fake.TokenRequests();
  // The two from before, then a refused Basic attempt and its retry with the form. The retry is
  // reqs[3], and it leaves client_secret out where the secret is empty.
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[3].form["client_id"], "pub");
  EXPECT_FALSE(reqs[3].form.contains("client_secret"));
}

TEST(TokenRequestTest, RefreshKeepsTheOldRefreshTokenAndNeedsOne) {
  FakeAuthServer fake;
  // With rotation off, the old refresh token has to come back in the result. A caller that stores
  // the result would otherwise lose its means to refresh again.
  fake.Configure([](auto& k) { k.rotateRefreshTokens = false; });
  fake.AddRefreshToken("keep-me");
  oauth::ClientConfig cfg{.ClientID = "c",
                          .ClientSecret = "",
                          .AuthURL = "",
                          .TokenURL = fake.BaseURL() + "/token",
                          .Scopes = {},
                          .RedirectURL = ""};
  auto t = oauth::Refresh(kCtx, cfg, "keep-me");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->RefreshToken, "keep-me");
  auto none = oauth::Refresh(kCtx, cfg, "");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "oauth2: token expired and refresh token is not set");
  // Still one request: the call without a refresh token failed before anything was sent.
  EXPECT_EQ(fake.TokenRequests().size(), 1u);
}

}  // namespace
