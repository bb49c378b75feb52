// The guard's sign-in server end to end: the official SDK client signing in through GitHub,
// Google and a custom OpenID Connect provider (fakes on 127.0.0.1) with the test as the
// browser, the errors of each endpoint, the providers' identity rules, and the identity rules
// and provisioning that decide which ruleset governs a signed-in caller.
#include <gtest/gtest.h>

#include <future>
#include <regex>

#include "guard_oauth_fixture.hpp"

namespace corvd::testing {
namespace {

using namespace oauth_e2e;

// Runs the SDK client as a node child that reports its progress in JSON messages. The test takes
// them strictly in order, then looks for traces of the same sign-in at the upstream and in the
// database. One guard serves the three providers in turn.
TEST_F(GuardOAuth, SdkClientSignsInThroughEachProvider) {
  StartOAuth();
  // Without this the third case would find its provider not configured; GitHub and Google are set
  // up by StartOAuth's flags.
  ConfigureOIDC();
  struct Case {
    std::string provider, user, subject, iss;
  };
  // GitHub and Google keep their public issuer names even though their addresses point at the
  // fake. The custom provider's issuer is the fake's own address.
  for (const Case& c : {Case{"github", "octo", "4242", "https://github.com"},
                        Case{"google", "gail", "g-1", "https://accounts.google.com"},
                        Case{"oidc", "olga", "o-1", idp_.Origin() + "/oidc"}}) {
    SCOPED_TRACE(c.provider);
    // Drops the requests of the previous case, so the header check at the end sees this client's
    // alone.
    up_.Clear();
    auto child = Child::Start({"node", mcp::testing::SourceDir() + "/tests/fixtures/guard/oauth_sdk_client.mjs",
                               Base() + "/", c.provider, c.user, "echo"});
    // An ASSERT, because the lambdas below dereference child.
    ASSERT_TRUE(child) << child.error().Message();
    // The client's next step, checked to be the one expected before anything is read from it.
    auto next = [&](std::string_view step) {
      auto v = (*child)->NextJson();
      // Leaves a trail in the test's output, so a run that fails or hangs shows the last step the
      // client reached.
      std::fprintf(stderr, "sdk: %s\n", base::json::Marshal(v).c_str());
      EXPECT_EQ(mcp::testing::AnswerString(v, "/step", (*child)->Stderr()), step);
      return v;
    };
    auto text = [&](const json::value& v, std::string_view pointer) {
      return mcp::testing::AnswerString(v, pointer, (*child)->Stderr());
    };
    // A member of a step, null when it has none.
    auto field = [](const json::value& v, std::string_view key) {
      // if_contains does not throw as at() would: a missing member becomes null, and the
      // comparison fails with the whole step printed.
      const auto* found = v.is_object() ? v.as_object().if_contains(key) : nullptr;
      return found ? *found : json::value();
    };
    auto unauthorized = next("unauthorized");
    EXPECT_EQ(field(unauthorized, "ok"), true) << unauthorized;
    EXPECT_TRUE(text(unauthorized, "/url").starts_with(Base() + "/authorize?")) << unauthorized;
    auto consent = next("consent");
    EXPECT_EQ(field(consent, "status"), 200) << consent;
    EXPECT_EQ(field(consent, "cookie"), true) << consent;
    EXPECT_EQ(field(consent, "named"), true) << consent;
    EXPECT_EQ(text(consent, "/frame"), "DENY");
    auto callback = next("callback");
    EXPECT_EQ(field(callback, "status"), 302) << callback;
    // The space and the slash show that the client's state comes back unchanged after being
    // encoded and decoded on its way.
    EXPECT_EQ(text(callback, "/state"), "client state/1");
    auto tokens = next("tokens");
    const std::string access = text(tokens, "/access");
    // An ASSERT, because an empty token would be found in every header below: find("") gives 0,
    // not npos.
    ASSERT_FALSE(access.empty());
    EXPECT_FALSE(text(tokens, "/refresh").empty());
    auto claims = Claims(access);
    EXPECT_EQ(claims.at("sub").as_string(), c.subject);
    // The issuer of the token is the guard itself; the provider's issuer has a claim of its own.
    EXPECT_EQ(claims.at("iss").as_string(), Base());
    EXPECT_EQ(claims.at("corvd_idp_iss").as_string(), c.iss);
    auto tools = next("tools");
    // There are no identity rules in this test, so the default ruleset applies and the three tools
    // are visible.
    EXPECT_EQ(field(tools, "names"), (json::array{"echo", "danger", "off"})) << tools;
    auto call = next("call");
    // For octo the expected text is {"from":"octo"}: the arguments went to the upstream, which
    // echoed them.
    EXPECT_EQ(text(call, "/text"), R"({"from":")" + c.user + R"("})") << call;
    // The guard's token is the guard's: the upstream never sees it.
    auto seen = up_.Requests();
    // Without this check, a loop over no requests would pass and prove nothing.
    EXPECT_FALSE(seen.empty());
    for (const auto& s : seen) EXPECT_EQ(std::string(s.headers.Get("Authorization")).find(access), std::string::npos);
    // An identity is the pair of issuer and subject, so the query needs both.
    EXPECT_EQ(Query("SELECT COUNT(*) FROM guard_clients WHERE sub = '" + c.subject + "' AND iss = '" + c.iss + "'"),
              "1");
    // The call's receipt is kept, though a plain MCP client is not shown it.
    EXPECT_EQ(Query("SELECT COUNT(*) FROM zaza_receipts WHERE tool = 'echo' AND session_id = '" +
                    std::string(claims.at("jti").as_string()) + "'"),
              "1");
  }
}

// Covers what a client meets before it holds a token: the metadata, the 401 that leads to it, and
// registration with its refusals.
TEST_F(GuardOAuth, MetadataRegistrationAndTheProtectedResource) {
  StartOAuth();
  auto a = Get("/.well-known/oauth-authorization-server");
  auto b = Get("/.well-known/openid-configuration");
  EXPECT_EQ(a.status, 200);
  // Clients differ in which of the two paths they try, so the bodies must be identical.
  EXPECT_EQ(a.body, b.body);
  auto m = Parse(a.body);
  EXPECT_EQ(m.at("issuer").as_string(), Base());
  EXPECT_EQ(m.at("jwks_uri").as_string(), Base() + "/.well-known/jwks.json");
  EXPECT_EQ(m.at("code_challenge_methods_supported"), (json::array{"S256"}));
  // The count catches a member added or dropped unnoticed; a deliberate change of the metadata
  // must change it here too.
  EXPECT_EQ(m.as_object().size(), 9u);

  auto prm = Parse(Get("/.well-known/oauth-protected-resource").body);
  // Compares the whole object, so an extra member would fail as well.
  EXPECT_EQ(prm, (json::object{{"resource", Base()}, {"authorization_servers", json::array{Base()}}}));
  // A plain MCP client without a token is sent to sign in; a ZAZA initialize answers itself.
  auto anon = Post(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
  EXPECT_EQ(anon.status, 401);
  // This header takes a client from the refusal to the resource document, which in turn names the
  // authorization server.
  EXPECT_EQ(std::string(anon.headers.Get("WWW-Authenticate")),
            "Bearer resource_metadata=\"" + Base() + "/.well-known/oauth-protected-resource\"");
  EXPECT_EQ(Call(port_, "GET", "/").status, 401);
  auto zaza = Post(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"_zaza":{"version":"0.1"}}})");
  EXPECT_EQ(zaza.status, 200);
  // The refusal is a JSON-RPC error inside an HTTP 200. StartOAuth asks for accountability tier 1,
  // which a caller without a token does not reach.
  EXPECT_EQ(Parse(zaza.body).at("error").at("message").as_string(), "zaza_tier_insufficient");

  struct Case {
    std::string name, body, code, description;
  };
  const std::string uriRule = "redirect URIs must be https, or http on 127.0.0.1, [::1] or localhost, without fragment";
  // A body that does not parse gets the same answer as a missing or an empty list. The three
  // refused addresses share one error code and one description.
  for (const Case& c : {
           Case{"not json", "{", "invalid_request", "redirect_uris required"},
           Case{"no uris", R"({"client_name":"x"})", "invalid_request", "redirect_uris required"},
           Case{"empty uris", R"({"redirect_uris":[]})", "invalid_request", "redirect_uris required"},
           Case{"javascript", R"j({"redirect_uris":["javascript:alert(1)"]})j", "invalid_redirect_uri", uriRule},
           Case{"remote http", R"({"redirect_uris":["http://evil.example/cb"]})", "invalid_redirect_uri", uriRule},
           Case{"fragment", R"({"redirect_uris":["https://app.example/cb#x"]})", "invalid_redirect_uri", uriRule},
       }) {
    SCOPED_TRACE(c.name);
    http::Headers h;
    h.Set("Content-Type", "application/json");
    ExpectOAuthError(Call(port_, "POST", "/register", h, c.body), 400, c.code, c.description);
  }
  // The accepted forms are https on a remote host, and plain http on a loopback address or
  // localhost, with or without a port. No name is sent, so client_name must come back as an empty
  // string.
  for (const char* ok : {"https://app.example/cb", "http://[::1]:8080/cb", "http://localhost/cb"}) {
    auto r = JSON("POST", "/register", json::object{{"redirect_uris", json::array{ok}}});
    EXPECT_EQ(r.status, 201) << ok << r.body;
    EXPECT_EQ(Parse(r.body).at("client_name").as_string(), "");
  }
  // Bodies are read to 1 MiB.
  http::Headers h;
  h.Set("Content-Type", "application/json");
  // 2 << 20 makes 2097152 characters, twice the 1048576 bytes of the limit.
  std::string big = R"({"redirect_uris":[")" + std::string(2 << 20, 'a') + "\"]}";
  EXPECT_EQ(Call(port_, "POST", "/register", h, big).status, 400);
}

// Goes from refused requests through the consent page to both decisions, with one registered
// client throughout.
TEST_F(GuardOAuth, AuthorizeErrorsInOrderAndTheConsentPage) {
  StartOAuth();
  std::string client = Register();
  struct Case {
    std::string name;
    // Edits a valid query in place. Each case gets a fresh one, so a refusal is due to the edit
    // alone.
    std::function<void(http::QueryValues&)> edit;
    int status;
    std::string code, description;
  };
  auto without = [](const std::string& key) {
    // The key is captured by value, because the returned lambda outlives this call and its
    // reference parameter.
    return [key](http::QueryValues& q) {
      http::QueryValues out;
      for (const auto& [k, v] : q.Pairs())
        if (k != key) out.Add(k, v);
      q = out;
    };
  };
  // Replaces the value of a key that is already there; a key the query lacks is not added.
  auto with = [](const std::string& key, const std::string& value) {
    return [key, value](http::QueryValues& q) {
      http::QueryValues out;
      for (const auto& [k, v] : q.Pairs()) out.Add(k, k == key ? value : v);
      q = out;
    };
  };
  // A redirect address is matched as a whole string, so the registered one with a slash at its end
  // counts as unregistered.
  for (const Case& c : {
           Case{"no method, no challenge",
                [&](http::QueryValues& q) {
                  // With both fields gone the expected message is about the method, which pins
                  // down that it is checked before the challenge.
                  without("code_challenge_method")(q);
                  without("code_challenge")(q);
                },
                400, "invalid_request", "code_challenge_method must be S256"},
           Case{"plain", with("code_challenge_method", "plain"), 400, "invalid_request",
                "code_challenge_method must be S256"},
           Case{"no challenge", without("code_challenge"), 400, "invalid_request", "code_challenge required"},
           Case{"unknown client", with("client_id", "nobody"), 400, "invalid_client", "unknown client_id"},
           Case{"trailing slash", with("redirect_uri", std::string(kRedirect) + "/"), 400, "invalid_request",
                "redirect_uri not registered"},
       }) {
    SCOPED_TRACE(c.name);
    auto q = AuthorizeQuery(client, "github");
    c.edit(q);
    ExpectOAuthError(Get("/authorize?" + q.Encode()), c.status, c.code, c.description);
  }
  // The provider's name is known but nothing is configured for it, as ConfigureOIDC was not
  // called: hence 501 and not 400.
  auto oidc = Get("/authorize?" + AuthorizeQuery(client, "oidc").Encode());
  EXPECT_EQ(oidc.status, 501);
  EXPECT_EQ(Parse(oidc.body).at("error").as_string(), "provider_not_configured");

  // The ampersand and the space in the state prepare for the check of the deny redirect below.
  auto page = Authorize(AuthorizeQuery(client, "github", "a&b c"));
  EXPECT_EQ(page.page.status, 200);
  EXPECT_EQ(std::string(page.page.headers.Get("X-Frame-Options")), "DENY");
  // The frame-ancestors rule says in newer form what X-Frame-Options says in the older one: no
  // other page may frame the consent and lure a click onto it.
  EXPECT_NE(std::string(page.page.headers.Get("Content-Security-Policy")).find("frame-ancestors 'none'"),
            std::string::npos);
  // The page contains a consent token that works once, so a cached copy must not be shown again.
  EXPECT_EQ(std::string(page.page.headers.Get("Cache-Control")), "no-store");
  auto cookie = std::string(page.page.headers.Get("Set-Cookie"));
  EXPECT_NE(cookie.find("HttpOnly"), std::string::npos);
  EXPECT_NE(cookie.find("SameSite=Lax"), std::string::npos);
  // The guard speaks plain http here, and the Secure attribute is meant for https.
  EXPECT_EQ(cookie.find("Secure"), std::string::npos);
  EXPECT_NE(page.page.body.find(kRedirect), std::string::npos);
  // The page must show the user the host and port that the answer will go to, apart from the full
  // address.
  EXPECT_NE(page.page.body.find("127.0.0.1:47123"), std::string::npos);
  EXPECT_NE(page.page.body.find("GitHub"), std::string::npos);

  // Without its cookie the consent is refused (and stays usable); deny sends the client its state.
  ExpectOAuthError(Decide(page, "allow", false), 400, "invalid_request", "invalid or expired consent");
  // Uses the same page as the refused attempt above, which shows that a missing cookie does not
  // spend the consent.
  auto denied = Decide(page, "deny");
  EXPECT_EQ(denied.status, 302);
  // The state "a&b c" becomes a%26b+c. Unencoded, the ampersand would begin another parameter.
  EXPECT_EQ(std::string(denied.headers.Get("Location")), std::string(kRedirect) + "?error=access_denied&state=a%26b+c");
  // A deny spends the consent just as an allow does, so changing one's mind needs a new page.
  ExpectOAuthError(Decide(page, "allow"), 400, "invalid_request", "invalid or expired consent");

  // Allow goes on to the provider with the guard's own state; GitHub is the default.
  auto again = Authorize(AuthorizeQuery(client, ""));
  auto allowed = Decide(again, "allow");
  ASSERT_EQ(allowed.status, 302);
  auto loc = std::string(allowed.headers.Get("Location"));
  EXPECT_TRUE(loc.starts_with(idp_.Origin() + "/login/oauth/authorize?")) << loc;
  // Towards the provider the guard is the client: the id and the callback are its own, not those
  // of the MCP client.
  EXPECT_EQ(QueryOf(loc, "client_id"), "gh-client");
  EXPECT_EQ(QueryOf(loc, "redirect_uri"), Base() + "/oauth/github/callback");
  EXPECT_EQ(QueryOf(loc, "scope"), "user:email");
  // The client's own state is the two characters "s1", so the length shows that it was not simply
  // passed on.
  EXPECT_EQ(QueryOf(loc, "state").size(), 43u);
  auto google = Decide(Authorize(AuthorizeQuery(client, "google")), "allow");
  EXPECT_TRUE(std::string(google.headers.Get("Location")).starts_with(idp_.Origin() + "/o/oauth2/auth?"));
  EXPECT_EQ(QueryOf(std::string(google.headers.Get("Location")), "scope"), "openid email");
}

// Takes codes and refresh tokens through refusal and use, then restarts the guard for the cleanup
// and the capability modes. A code is spent by the first attempt, so each refusal below needs a
// sign-in of its own.
TEST_F(GuardOAuth, CodesRefreshTokensAndTheCapabilityExchange) {
  StartOAuth();
  std::string client = Register(), other = Register();
  auto back = SignIn(client, "github", "octo", "st&ate");
  ASSERT_EQ(back.status, 302) << back.body;
  EXPECT_EQ(QueryOf(std::string(back.headers.Get("Location")), "state"), "st&ate");
  std::string code = QueryOf(std::string(back.headers.Get("Location")), "code");
  EXPECT_EQ(code.size(), 32u);

  http::QueryValues f;
  f.Add("grant_type", "authorization_code");
  f.Add("code", code);
  // The other fields are correct, so the refusal comes from the client alone.
  f.Add("client_id", other);
  f.Add("code_verifier", kVerifier);
  f.Add("redirect_uri", kRedirect);
  // A wrong client burns the code.
  ExpectOAuthError(Form("/token", f), 400, "invalid_grant", "client_id mismatch");
  // The right client does not help any more. The answer is the one for an unknown code and no
  // longer speaks of a mismatch.
  http::QueryValues g;
  g.Add("grant_type", "authorization_code");
  g.Add("code", code);
  g.Add("client_id", client);
  g.Add("code_verifier", kVerifier);
  g.Add("redirect_uri", kRedirect);
  ExpectOAuthError(Form("/token", g), 400, "invalid_grant", "invalid or expired code");

  auto wrongVerifier = SignIn(client, "github", "octo");
  http::QueryValues v;
  v.Add("grant_type", "authorization_code");
  v.Add("code", QueryOf(std::string(wrongVerifier.headers.Get("Location")), "code"));
  v.Add("client_id", client);
  v.Add("redirect_uri", kRedirect);
  // Its hash differs from the challenge made of kVerifier, which the guard has kept with the code.
  v.Add("code_verifier", "not-the-verifier");
  ExpectOAuthError(Form("/token", v), 400, "invalid_grant", "PKCE verification failed");

  auto late = SignIn(client, "github", "octo");
  std::string lateCode = QueryOf(std::string(late.headers.Get("Location")), "code");
  // Ages the code in the database so that the test need not wait: its expiry lands one second in
  // the past.
  Query("UPDATE guard_auth_codes SET expires_at = strftime('%Y-%m-%dT%H:%M:%SZ', 'now', '-1 seconds') WHERE code = '" +
        lateCode + "'");
  http::QueryValues l;
  l.Add("grant_type", "authorization_code");
  l.Add("code", lateCode);
  l.Add("client_id", client);
  l.Add("code_verifier", kVerifier);
  ExpectOAuthError(Form("/token", l), 400, "invalid_grant", "invalid or expired code");

  struct Case {
    std::string name, body, code, description;
  };
  // The bodies are written out raw so that fields can be left out. In the last case x and y fill
  // the required fields but name nothing that exists, so the request gets as far as the lookup.
  for (const Case& c : {
           Case{"no grant", "", "unsupported_grant_type", "grant_type must be authorization_code or refresh_token"},
           Case{"no verifier", "grant_type=authorization_code&code=x&client_id=y", "invalid_request",
                "code, code_verifier, and client_id required"},
           Case{"refresh without client", "grant_type=refresh_token&refresh_token=x", "invalid_request",
                "refresh_token and client_id required"},
           Case{"unknown refresh", "grant_type=refresh_token&refresh_token=x&client_id=y", "invalid_grant",
                "token expired or not found"},
       }) {
    SCOPED_TRACE(c.name);
    http::Headers h;
    h.Set("Content-Type", "application/x-www-form-urlencoded");
    ExpectOAuthError(Call(port_, "POST", "/token", h, c.body), 400, c.code, c.description);
  }

  auto tokens = Tokens(client, "github", "octo");
  EXPECT_EQ(tokens.at("token_type").as_string(), "Bearer");
  // 28800 seconds are 8 hours; the difference between exp and iat below must agree with it.
  EXPECT_EQ(tokens.at("expires_in").to_number<int>(), 28800);
  std::string access(tokens.at("access_token").as_string()), refresh(tokens.at("refresh_token").as_string());
  auto claims = Claims(access);
  EXPECT_EQ(claims.at("email").as_string(), "octo@example.com");
  // No authorization_details were sent, so the claim is there but null.
  EXPECT_TRUE(claims.at("mcp_capabilities").is_null());
  // The token is tied to two things, the guard's address and the id of its upstream.
  EXPECT_EQ(claims.at("aud"), (json::array{Base(), guard::GuardServerID(up_.URL())}));
  EXPECT_EQ(claims.at("zaza_accountability_tier").to_number<int>(), 1);
  EXPECT_EQ(claims.at("exp").to_number<int64_t>() - claims.at("iat").to_number<int64_t>(), 28800);

  // Another client's refresh token is refused and stays its owner's; each use rotates it.
  ExpectOAuthError(Refresh(refresh, other), 400, "invalid_grant", "client_id mismatch");
  auto rotated = Refresh(refresh, client);
  ASSERT_EQ(rotated.status, 200) << rotated.body;
  std::string next(Parse(rotated.body).at("refresh_token").as_string());
  EXPECT_NE(next, refresh);
  // A spent token gets the same answer as one that never existed.
  ExpectOAuthError(Refresh(refresh, client), 400, "invalid_grant", "token expired or not found");
  EXPECT_EQ(Refresh(next, client).status, 200);
  // The table holds hashes, so the row is looked up by the hash of the token. A count of 0 shows
  // that a spent token's row is deleted, not merely marked.
  EXPECT_EQ(Query("SELECT COUNT(*) FROM guard_refresh_tokens WHERE token_hash = '" + base::Sha256Hex(next) + "'"), "0");

  // The capability exchange: the stricter mode wins; approval makes the token short.
  SetToolMode(guard::GuardServerID(up_.URL()), "danger", "approval");
  // Expired rows go at start (and daily after).
  Query(
      "INSERT INTO guard_refresh_tokens (token_hash, client_id, expires_at) VALUES ('old', 'c', "
      "'2020-01-01T00:00:00Z')");
  // The restart serves two purposes: the guard loads the mode just set for "danger", and it sweeps
  // out the expired row. The sign-ins that follow obtain new tokens for the new run.
  Stop();
  StartOAuth();
  // The sweep may still be running when the guard already answers, so the row is polled: 50 rounds
  // of 20 ms, about a second.
  for (int i = 0; i < 50 && Query("SELECT COUNT(*) FROM guard_refresh_tokens WHERE token_hash = 'old'") != "0"; ++i)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(Query("SELECT COUNT(*) FROM guard_refresh_tokens WHERE token_hash = 'old'"), "0");

  // authorization_details: the first "zaza_capabilities" element with tools names the modes.
  std::string detailed = Register();
  auto q = AuthorizeQuery(detailed, "github");
  // The first element has the right type but an empty list, so it is passed over. The second
  // yields approval for danger, the mode set before the restart, and enabled for echo; off was not
  // asked for and does not appear.
  q.Add("authorization_details",
        R"([{"type":"zaza_capabilities","tools":[]},{"type":"zaza_capabilities","tools":["echo","danger"]}])");
  auto withDetails = ThroughProvider(std::string(Decide(Authorize(q), "allow").headers.Get("Location")), "octo");
  auto detailTokens = Redeem(QueryOf(std::string(withDetails.headers.Get("Location")), "code"), detailed);
  EXPECT_EQ(Claims(std::string(detailTokens.at("access_token").as_string())).at("mcp_capabilities"),
            (json::object{{"danger", "approval"}, {"echo", "enabled"}}));

  auto fresh = Tokens(Register(), "github", "octo");
  std::string bearer(fresh.at("access_token").as_string());
  // The exchange takes the scheme word only as written.
  struct Refused {
    std::string authorization, description;
  };
  // The first four carry the same valid token, so the scheme or its separator is what gets
  // refused. The last has the right scheme and a token that is none.
  for (const Refused& c : {
           Refused{"bearer " + bearer, "Bearer token required"},
           Refused{"BEARER " + bearer, "Bearer token required"},
           Refused{"Bearer\t" + bearer, "Bearer token required"},
           Refused{"Token " + bearer, "Bearer token required"},
           Refused{"Bearer", "Bearer token required"},
           Refused{"Bearer nope", "invalid or expired token"},
       }) {
    http::Headers h;
    h.Set("Authorization", c.authorization);
    ExpectOAuthError(JSON("POST", "/zaza/capabilities", json::object{}, h), 401, "invalid_token", c.description);
  }
  http::Headers good;
  good.Set("Authorization", "Bearer " + bearer);
  // Three requests, three outcomes. For echo, disabled is stricter than the guard's enabled and
  // wins. For danger, the guard's approval is stricter than the requested enabled. For off, the
  // word bogus is no mode, so the guard's enabled remains.
  auto cap =
      JSON("POST", "/zaza/capabilities",
           json::object{{"tools", json::object{{"echo", "disabled"}, {"danger", "enabled"}, {"off", "bogus"}}}}, good);
  ASSERT_EQ(cap.status, 200) << cap.body;
  auto capReply = Parse(cap.body);
  // 15 minutes in place of the 8 hours of an access token, brought about by the approval mode of
  // danger.
  EXPECT_EQ(capReply.at("expires_in").to_number<int>(), 900);
  EXPECT_EQ(Claims(std::string(capReply.at("capability_token").as_string())).at("mcp_capabilities"),
            (json::object{{"danger", "approval"}, {"echo", "disabled"}, {"off", "enabled"}}));
  // The bearer token is valid, so the refusal concerns the body, which is cut off after its first
  // element.
  ExpectOAuthError(Call(port_, "POST", "/zaza/capabilities", good, "[1"), 400, "invalid_request",
                   "invalid request body");
}

// Checks the callback's refusals and how each provider's profile turns into claims. The row count
// further down adds up the sign-ins before it, so a new one placed above it changes the number.
TEST_F(GuardOAuth, ProviderCallbacksAndIdentities) {
  StartOAuth();
  std::string client = Register();
  ExpectOAuthError(Get("/oauth/github/callback?state=unknown&code=c-octo"), 400, "invalid_request",
                   "invalid or expired state");
  // A state is good once.
  auto c = Authorize(AuthorizeQuery(client, "github"));
  std::string loc(Decide(c, "allow").headers.Get("Location"));
  auto first = ThroughProvider(loc, "octo");
  EXPECT_EQ(first.status, 302);
  // No cookie is sent, yet the answer is about the state and not about the browser: a spent state
  // is refused before the cookie matters.
  ExpectOAuthError(Get("/oauth/github/callback?state=" + QueryOf(loc, "state") + "&code=c-octo"), 400,
                   "invalid_request", "invalid or expired state");

  // GitHub: numeric id as subject, the login an extra claim, the e-mail from /user/emails.
  auto quiet = Tokens(client, "github", "quiet");
  auto qc = Claims(std::string(quiet.at("access_token").as_string()));
  // The number 77 becomes a string. On GitHub a login can be renamed while the id stays, so the id
  // is what identifies the user.
  EXPECT_EQ(qc.at("sub").as_string(), "77");
  EXPECT_EQ(qc.at("email").as_string(), "quiet@example.com");
  auto unv = Tokens(client, "github", "unv");
  // The address is primary but unverified, so the claim is empty and the sign-in goes through all
  // the same.
  EXPECT_EQ(Claims(std::string(unv.at("access_token").as_string())).at("email").as_string(), "");
  // A refused identity reply fails the sign-in and records nobody.
  auto nobody = SignIn(client, "github", "stranger");
  ExpectOAuthError(nobody, 500, "server_error", "failed to fetch GitHub identity");
  // The three are octo, quiet and unv. The filter leaves out rows without an issuer, which do not
  // come from a provider sign-in.
  EXPECT_EQ(Query("SELECT COUNT(*) FROM guard_clients WHERE iss != ''"), "3");
  // Google: an unverified address is no address.
  auto unverified = Tokens(client, "google", "unverified");
  EXPECT_EQ(Claims(std::string(unverified.at("access_token").as_string())).at("email").as_string(), "");
}

// Follows one provider row through creation, use, update and deletion, with the refusals in
// between. The id read from the list ties these steps together.
TEST_F(GuardOAuth, CustomProviderOperatorAPI) {
  StartOAuth();
  // Trailing slashes discover the same document.
  ConfigureOIDC(idp_.Origin() + "/oidc///");
  // The hit is counted on the path with single slashes, so 1 shows that the three at the end were
  // cut off before the well-known part was added.
  EXPECT_EQ(idp_.Hits("/oidc/.well-known/openid-configuration"), 1);
  auto list = Get("/api/guard/oidc-providers");
  ASSERT_EQ(list.status, 200);
  EXPECT_EQ(list.body.find("oidc-secret-value"), std::string::npos);
  // The reference to the stored secret must stay out of the list as well, not just the secret.
  EXPECT_EQ(list.body.find("CORVD_SECRET"), std::string::npos);
  auto row = Parse(list.body).at(0);
  EXPECT_EQ(row.at("provider_type").as_string(), "oidc");
  // The scopes travel as a JSON array inside a string, hence the comparison with text. None were
  // sent, so these are the defaults.
  EXPECT_EQ(row.at("scopes").as_string(), R"(["openid","email","profile"])");
  std::string id(row.at("id").as_string());
  // The provider's row holds a mere reference. The secret lies in another table, under a name
  // built from the row's id.
  EXPECT_EQ(Query("SELECT client_secret_ref FROM guard_oidc_providers"), "$CORVD_SECRET:guard-oidc-provider-" + id);
  EXPECT_EQ(Query("SELECT COUNT(*) FROM secrets WHERE name = 'guard-oidc-provider-" + id + "'"), "1");
  // Casting the stored bytes to text lets LIKE find the secret if it had been written unencrypted.
  EXPECT_EQ(Query("SELECT COUNT(*) FROM secrets WHERE CAST(ciphertext AS TEXT) LIKE '%oidc-secret-value%'"), "0");

  std::string client = Register();
  auto tokens = Tokens(client, "oidc", "olga");
  EXPECT_EQ(Claims(std::string(tokens.at("access_token").as_string())).at("sub").as_string(), "o-1");

  // The update keeps the stored secret; only the scopes change.
  auto upd = JSON("PUT", "/api/guard/oidc-providers/" + id, json::object{{"scopes", json::array{"openid", "email"}}});
  ASSERT_EQ(upd.status, 200) << upd.body;
  // Not even a field name containing the word may appear in the reply.
  EXPECT_EQ(upd.body.find("secret"), std::string::npos);
  std::string loc(Decide(Authorize(AuthorizeQuery(client, "oidc")), "allow").headers.Get("Location"));
  // The new scopes take effect at once, without a restart.
  EXPECT_EQ(QueryOf(loc, "scope"), "openid email");
  EXPECT_EQ(ThroughProvider(loc, "olga").status, 302);

  // From here until the reset to 0 below the discovery document answers 404. Creating a provider
  // depends on it, so the request is refused with 422 and leaves no working provider behind.
  idp_.Fail("/oidc/.well-known/openid-configuration", 404);
  auto missing = JSON("POST", "/api/guard/oidc-providers",
                      json::object{{"issuer_url", idp_.Origin() + "/oidc"}, {"client_id", "x"}});
  EXPECT_EQ(missing.status, 422);
  std::string err(Parse(missing.body).at("error").as_string());
  // The message names the full address and the status, so an operator can see which request went
  // wrong.
  EXPECT_NE(err.find("unexpected status 404 from " + idp_.Origin() + "/oidc/.well-known/openid-configuration"),
            std::string::npos)
      << err;
  idp_.Fail("/oidc/.well-known/openid-configuration", 0);

  struct Case {
    std::string name, method, path, body;
    int status;
    std::string error;
  };
  // The creation cases are refused before discovery: "x" is no address to fetch, and the answer
  // still speaks of the missing client_id.
  for (const Case& c : {
           Case{"bad json", "POST", "/api/guard/oidc-providers", "{", 400, "invalid json"},
           Case{"no client", "POST", "/api/guard/oidc-providers", R"({"issuer_url":"x"})", 400,
                "client_id is required"},
           Case{"no issuer", "POST", "/api/guard/oidc-providers", R"({"client_id":"x"})", 400,
                "issuer_url is required for oidc provider_type"},
           Case{"unknown update", "PUT", "/api/guard/oidc-providers/nope", "{}", 404, "provider not found"},
           Case{"unknown delete", "DELETE", "/api/guard/oidc-providers/nope", "", 404, "provider not found"},
       }) {
    SCOPED_TRACE(c.name);
    auto r = Call(port_, c.method, c.path, {}, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    // The error is JSON although the type says plain text; the test holds both in place.
    EXPECT_EQ(std::string(r.headers.Get("Content-Type")), "text/plain; charset=utf-8");
    EXPECT_EQ(Parse(r.body).at("error").as_string(), c.error);
  }
  // Only the client's data is sent: issuer_url is required of the oidc type, not of this one.
  auto github = JSON("POST", "/api/guard/oidc-providers",
                     json::object{{"provider_type", "github"}, {"client_id", "gh"}, {"client_secret", "s"}});
  EXPECT_EQ(github.status, 201);
  // An unknown provider type ends in a 500, unlike the 400 for a missing field.
  EXPECT_EQ(
      JSON("POST", "/api/guard/oidc-providers", json::object{{"provider_type", "saml"}, {"client_id", "x"}}).status,
      500);
  // Deleting any row clears the live custom provider and its secret.
  EXPECT_EQ(
      Call(port_, "DELETE", "/api/guard/oidc-providers/" + std::string(Parse(github.body).at("id").as_string())).status,
      204);
  // The row just deleted was the github one, and still the custom provider is gone. Its own row
  // remains, as the 204 for deleting it next shows, so a row in the table does not mean a live
  // provider.
  EXPECT_EQ(Get("/authorize?" + AuthorizeQuery(client, "oidc").Encode()).status, 501);
  EXPECT_EQ(Call(port_, "DELETE", "/api/guard/oidc-providers/" + id).status, 204);
  EXPECT_EQ(Query("SELECT COUNT(*) FROM secrets WHERE name LIKE 'guard-oidc-provider-%'"), "0");
}

// Follows octo's ruleset from the rule that picks it through refresh, exchange and an access
// request, with quiet and gail as contrasts.
TEST_F(GuardOAuth, IdentityRulesGovernEachCaller) {
  // Must come before the start below: it leaves the guard stopped, with the rulesets in the
  // database that the rules refer to.
  PrepareRulesets();
  StartOAuth();
  // Priority decides; a disabled rule never does; comparisons are case-sensitive.
  AddRule("email", "ends_with", "@example.com", "open", 10);
  // octo matches this rule and the one above; 5 comes before 10, so the ruleset is strict.
  AddRule("email", "equals", "octo@example.com", "strict", 5);
  // The last argument switches the rule off. Enabled, it would put quiet under strict, since 1
  // comes before 10.
  AddRule("sub", "equals", "77", "strict", 1, 0);
  // If case were ignored, this rule would take gail at priority 1, ahead of the hd rule at 20.
  AddRule("email", "ends_with", "@CORP.EXAMPLE", "strict", 1);
  AddRule("hd", "equals", "corp.example", "open", 20);
  auto listed = Parse(Get("/api/guard/identity-rules").body);
  ASSERT_EQ(listed.as_array().size(), 5u);
  // The list is in order of priority, not of creation: the disabled rule was added third and
  // stands first.
  EXPECT_EQ(listed.at(0).at("enabled").to_number<int>(), 0);

  std::string client = Register();
  auto octo = Tokens(client, "github", "octo");    // strict (priority 5)
  auto quiet = Tokens(client, "github", "quiet");  // open: the disabled rule on sub 77 is skipped
  auto gail = Tokens(client, "google", "gail");    // open through "hd"; the capitals never match
  std::string o(octo.at("access_token").as_string()), q(quiet.at("access_token").as_string()),
      g(gail.at("access_token").as_string());
  EXPECT_EQ(Claims(o).at("corvd_ruleset").as_string(), "strict");
  EXPECT_EQ(Claims(q).at("corvd_ruleset").as_string(), "open");
  EXPECT_EQ(Claims(g).at("corvd_ruleset").as_string(), "open");
  // Under strict both danger and off are disabled; under open, as for quiet on the next line, off
  // alone is.
  EXPECT_EQ(ToolNames(o), (std::vector<std::string>{"echo"}));
  EXPECT_EQ(ToolNames(q), (std::vector<std::string>{"echo", "danger"}));
  auto denied = Parse(AsBearer(o, ToolCall("danger")).body);
  // A disabled tool is answered as if it did not exist, so the caller does not learn that it is
  // there.
  EXPECT_EQ(denied.at("error").at("message").as_string(), "tool not found");
  auto allowed = Parse(AsBearer(q, ToolCall("danger")).body);
  EXPECT_TRUE(allowed.as_object().contains("result")) << allowed;

  // After a refresh, a capability exchange and a ZAZA initialize the ruleset stays.
  auto refreshed = Parse(Refresh(std::string(octo.at("refresh_token").as_string()), client).body);
  std::string ro(refreshed.at("access_token").as_string());
  EXPECT_EQ(ToolNames(ro), (std::vector<std::string>{"echo"}));
  http::Headers h;
  h.Set("Authorization", "Bearer " + ro);
  auto cap =
      Parse(JSON("POST", "/zaza/capabilities", json::object{{"tools", json::object{{"danger", "enabled"}}}}, h).body);
  std::string capToken(cap.at("capability_token").as_string());
  // Asking for enabled cannot loosen the ruleset: strict has danger disabled, and the stricter
  // mode wins.
  EXPECT_EQ(Claims(capToken).at("mcp_capabilities"), (json::object{{"danger", "disabled"}}));
  EXPECT_EQ(ToolNames(capToken), (std::vector<std::string>{"echo"}));
  // The same kind of initialize is refused without a token. Signed in, the caller reaches the tier
  // and gets a capability token that lists the modes of its ruleset, open.
  auto init =
      Parse(AsBearer(q, R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"_zaza":{"version":"0.1"}}})").body);
  std::string zazaToken(init.at("result").at("_zaza").at("capability_token").as_string());
  EXPECT_EQ(Claims(zazaToken).at("mcp_capabilities"),
            (json::object{{"danger", "enabled"}, {"echo", "enabled"}, {"off", "disabled"}}));
  EXPECT_EQ(ToolNames(zazaToken), (std::vector<std::string>{"echo", "danger"}));

  // The first ruleset stays: a new rule does not move an identity already provisioned.
  AddRule("sub", "equals", "4242", "open", 0);
  auto again = Tokens(client, "github", "octo");
  // At priority 0 the new rule would come before the one at 5, but octo's row already names
  // strict, and that is what counts at a later sign-in.
  EXPECT_EQ(Claims(std::string(again.at("access_token").as_string())).at("corvd_ruleset").as_string(), "strict");
  EXPECT_EQ(Query("SELECT ruleset_id FROM guard_clients WHERE sub = '4242'"), "strict");

  // An approved access request moves it, from the next token on.
  http::Headers ob;
  ob.Set("Authorization", "Bearer " + std::string(again.at("access_token").as_string()));
  auto req =
      JSON("POST", "/zaza/access-request", json::object{{"tools", json::array{"danger"}}, {"message", "pls"}}, ob);
  // Accepts any success code: integer division turns 200 and 201 alike into 2.
  ASSERT_EQ(req.status / 100, 2) << req.body;
  // The request records the provider's issuer, not the guard's, the same value that marks the
  // identity in guard_clients.
  EXPECT_EQ(Query("SELECT requester_iss FROM guard_access_requests"), "https://github.com");
  // Needs no condition, because the test has made a single request.
  std::string reqID = Query("SELECT id FROM guard_access_requests");
  auto decided = JSON("POST", "/api/guard/access-requests/" + reqID + "/decide",
                      json::object{{"decision", "approved"}, {"ruleset_id", "open"}});
  ASSERT_EQ(decided.status, 200) << decided.body;
  EXPECT_EQ(Query("SELECT ruleset_id FROM guard_clients WHERE sub = '4242'"), "open");
  // This refresh token was issued while strict was in force, and the new access token follows open
  // all the same. The ruleset is therefore taken from the stored identity at each refresh, not
  // carried along in the token.
  auto moved = Parse(Refresh(std::string(refreshed.at("refresh_token").as_string()), client).body);
  EXPECT_EQ(ToolNames(std::string(moved.at("access_token").as_string())), (std::vector<std::string>{"echo", "danger"}));
}

// Covers two subjects: the row that a first sign-in creates, and the interface that manages the
// identity rules.
TEST_F(GuardOAuth, ProvisioningKeepsOneRowAndTheRulesAPI) {
  StartOAuth();
  std::string client = Register();
  // Two first sign-ins of one identity at once leave one row.
  auto a = std::async(std::launch::async, [&] { return SignIn(client, "google", "gail"); });
  // launch::async gives each sign-in a thread of its own, so they can meet at the insert. Both use
  // the one cookie jar of the fixture, which is why it is locked.
  auto b = std::async(std::launch::async, [&] { return SignIn(client, "google", "gail"); });
  EXPECT_EQ(a.get().status, 302);
  // The sign-in that comes second to the insert must succeed too, not end in an error over the
  // existing row.
  EXPECT_EQ(b.get().status, 302);
  EXPECT_EQ(Query("SELECT COUNT(*) FROM guard_clients WHERE sub = 'g-1'"), "1");
  // No rule exists at this point, so the identity falls to the default ruleset. SQLite gives a
  // true comparison as 1.
  EXPECT_EQ(Query("SELECT ruleset_id = (SELECT id FROM rulesets WHERE is_default = 1) FROM guard_clients WHERE "
                  "sub = 'g-1'"),
            "1");

  struct Case {
    std::string name, method, path, body;
    int status;
    std::string error;
  };
  const std::string ops = "operator must be one of: equals, contains, ends_with, starts_with";
  // An omitted operator gets the same message as an unknown one. In the updates, "like" is refused
  // with 400 though rule x does not exist, so the operator is checked before the lookup; an empty
  // object passes that check and gets 404.
  for (const Case& c : {
           Case{"bad json", "POST", "/api/guard/identity-rules", "{", 400, "invalid json"},
           Case{"missing", "POST", "/api/guard/identity-rules", R"({"claim_key":"email"})", 400,
                "claim_key, value, and ruleset_id are required"},
           Case{"no operator", "POST", "/api/guard/identity-rules",
                R"({"claim_key":"email","value":"x","ruleset_id":"r"})", 400, ops},
           Case{"bad operator update", "PUT", "/api/guard/identity-rules/x", R"({"operator":"like"})", 400, ops},
           Case{"unknown update", "PUT", "/api/guard/identity-rules/x", "{}", 404, "rule not found"},
           Case{"unknown delete", "DELETE", "/api/guard/identity-rules/x", "", 404, "rule not found"},
       }) {
    SCOPED_TRACE(c.name);
    auto r = Call(port_, c.method, c.path, {}, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(std::string(r.headers.Get("Content-Type")), "text/plain; charset=utf-8");
    // With nosniff a browser keeps to the declared plain text and does not guess another type from
    // the body.
    EXPECT_EQ(std::string(r.headers.Get("X-Content-Type-Options")), "nosniff");
    EXPECT_EQ(Parse(r.body).at("error").as_string(), c.error);
  }
  // The fields are complete and the operator is valid, so the request passes the checks and fails
  // over the unknown ruleset, with 500.
  EXPECT_EQ(JSON("POST", "/api/guard/identity-rules",
                 json::object{{"claim_key", "email"}, {"operator", "equals"}, {"value", "x"}, {"ruleset_id", "nope"}})
                .status,
            500);
  std::string rs = Query("SELECT id FROM rulesets WHERE is_default = 1");
  auto made = JSON("POST", "/api/guard/identity-rules",
                   json::object{{"claim_key", "email"}, {"operator", "equals"}, {"value", "x"}, {"ruleset_id", rs}});
  ASSERT_EQ(made.status, 201);
  auto rule = Parse(made.body);
  // No priority was sent, so this is the default, the same 100 that AddRule uses.
  EXPECT_EQ(rule.at("priority").to_number<int>(), 100);
  EXPECT_FALSE(rule.at("created_at").as_string().empty());
  std::string id(rule.at("id").as_string());
  // A priority of 0 is a real value and is stored, whereas an empty value counts as not given, so
  // the old "x" remains.
  auto upd = JSON("PUT", "/api/guard/identity-rules/" + id, json::object{{"priority", 0}, {"value", ""}});
  ASSERT_EQ(upd.status, 200) << upd.body;
  EXPECT_EQ(Parse(upd.body).at("priority").to_number<int>(), 0);
  EXPECT_EQ(Parse(upd.body).at("value").as_string(), "x");
  EXPECT_EQ(Call(port_, "DELETE", "/api/guard/identity-rules/" + id).status, 204);
  // Rules go with their ruleset.
  Query("INSERT INTO rulesets (id, name) VALUES ('gone', 'gone')");
  AddRule("email", "equals", "y", "gone");
  Query("PRAGMA foreign_keys = ON; DELETE FROM rulesets WHERE id = 'gone'");
  // The first rule was deleted by its id and the second went with its ruleset. An empty list is
  // written as [] and not as null.
  EXPECT_EQ(Get("/api/guard/identity-rules").body, "[]\n");
}

// Starts the process directly, because StartOAuth waits for a guard that answers, and this one has
// to exit with status 1 and name the ruleset it did not find.
TEST_F(GuardOAuth, UnknownDefaultRulesetStopsTheStart) {
  port_ = FreeLoopbackPort();
  Daemon d(home_.Path(),
           {"guard", "--upstream", up_.URL(), "--port", std::to_string(port_), "--default-ruleset", "no-such-ruleset"});
  EXPECT_EQ(d.WaitExit(), 1);
  EXPECT_NE(d.Stderr().find("corvd guard: init engine: guard: default ruleset \"no-such-ruleset\": not found"),
            std::string::npos)
      << d.Stderr();
}

// An attacker passes the consent page in its own browser and hands the provider link to a
// victim: the victim's browser comes back to the callback without the attacker's sign-in
// cookie, and nothing is issued. Nor is the sign-in used up: whoever sees the provider link
// cannot abort it, and the browser that started it still finishes it.

}  // namespace
}  // namespace corvd::testing
