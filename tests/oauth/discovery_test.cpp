// Metadata discovery, dynamic registration, state and PKCE values.
#include "oauth/discovery.hpp"

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "oauth/fake_auth_server.hpp"

using namespace corvd;
using corvd::testing::FakeAuthServer;

namespace {

const base::Context kCtx = base::Context::Background();

// Searching backwards from position 0 can match only at the very start, so the rest of the string
// is not scanned.
bool StartsWith(const std::string& s, std::string_view p) {
  return s.rfind(p, 0) == 0;
}

// User info, path, query and fragment are dropped, while the port and the brackets of an IPv6 host
// stay. A URL without a scheme is no error but gives an empty base; an unclosed bracket is an
// error. DiscoverTest relies on that difference.
TEST(BaseURLTest, KeepsSchemeAndHostOnly) {
  EXPECT_EQ(oauth::baseURL("https://user:pw@mcp.example:8443/v1/mcp?x=1#frag").value(), "https://mcp.example:8443");
  EXPECT_EQ(oauth::baseURL("http://[::1]:9000/mcp").value(), "http://[::1]:9000");
  EXPECT_EQ(oauth::baseURL("example.com/mcp").value(), "");
  EXPECT_FALSE(oauth::baseURL("http://[::1/mcp"));
}

// The path and query of the given URL play no part: the document is fetched from the origin, with
// a single request.
TEST(DiscoverTest, ReadsTheDocumentAtTheOrigin) {
  FakeAuthServer fake;
  auto m = oauth::Discover(kCtx, fake.BaseURL() + "/some/mcp?session=1", nullptr);
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->Issuer, fake.BaseURL());
  EXPECT_EQ(m->AuthorizationEndpoint, fake.BaseURL() + "/authorize");
  EXPECT_EQ(m->TokenEndpoint, fake.BaseURL() + "/token");
  EXPECT_EQ(m->RegistrationEndpoint, fake.BaseURL() + "/register");
  EXPECT_EQ(m->CodeChallengeMethodsSupported, std::vector<std::string>{"S256"});
  EXPECT_EQ(m->ScopesSupported, (std::vector<std::string>{"read", "write"}));
  EXPECT_EQ(fake.MetadataRequests(), 1);
}

TEST(DiscoverTest, FollowsARedirectOfTheDocument) {
  FakeAuthServer fake;
  fake.Configure([](auto& k) { k.metadataRedirectTo = "/meta/document"; });
  auto m = oauth::Discover(kCtx, fake.BaseURL() + "/mcp", nullptr);
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->TokenEndpoint, fake.BaseURL() + "/token");
  // The fake counts the redirect answer and the document it leads to, so one followed redirect
  // makes two.
  EXPECT_EQ(fake.MetadataRequests(), 2);
}

TEST(DiscoverTest, FallBacksAndErrors) {
  FakeAuthServer fake;
  // A 404 is treated as "no document": the endpoints are built from the origin by fixed paths, and
  // the empty Issuer shows that they were not read from a server's answer.
  fake.Configure([](auto& k) { k.metadataStatus = 404; });
  auto fallback = oauth::Discover(kCtx, fake.BaseURL() + "/mcp", nullptr);
  ASSERT_TRUE(fallback);
  EXPECT_EQ(fallback->AuthorizationEndpoint, fake.BaseURL() + "/authorize");
  EXPECT_EQ(fallback->TokenEndpoint, fake.BaseURL() + "/token");
  EXPECT_EQ(fallback->RegistrationEndpoint, fake.BaseURL() + "/register");
  EXPECT_EQ(fallback->Issuer, "");

  fake.Configure([](auto& k) {
    // Status 0 switches the forced status off, so the body is served normally. An empty object is
    // a valid document, and unlike after a 404 no endpoints are filled in.
    k.metadataStatus = 0;
    k.metadataBody = "{}";
  });
  auto empty = oauth::Discover(kCtx, fake.BaseURL(), nullptr);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->AuthorizationEndpoint, "");
  EXPECT_EQ(empty->TokenEndpoint, "");

  // Only 404 leads to the fallback; these statuses are reported as errors.
  for (int status : {401, 500}) {
    fake.Configure([&](auto& k) { k.metadataStatus = status; });
    auto r = oauth::Discover(kCtx, fake.BaseURL(), nullptr);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "oauth: discovery returned HTTP " + std::to_string(status));
  }
  // The second body is well-formed JSON, but a number stands where a string is needed, and that
  // counts as a decoding error too.
  for (std::string body : {"<html>not json</html>", R"({"token_endpoint": 5})"}) {
    fake.Configure([&](auto& k) {
      k.metadataStatus = 0;
      k.metadataBody = body;
    });
    auto bad = oauth::Discover(kCtx, fake.BaseURL(), nullptr);
    ASSERT_FALSE(bad);
    EXPECT_TRUE(StartsWith(bad.error().Message(), "oauth: decode discovery response: ")) << bad.error().Message();
  }

  // The base URL comes out empty without an error, so it is the request that fails. The next case
  // already fails while the base is derived, hence the other message.
  auto noScheme = oauth::Discover(kCtx, "example.invalid/mcp", nullptr);
  ASSERT_FALSE(noScheme);
  EXPECT_TRUE(StartsWith(noScheme.error().Message(), "oauth: discovery request failed: "))
      << noScheme.error().Message();

  auto unparsable = oauth::Discover(kCtx, "http://[::1/mcp", nullptr);
  ASSERT_FALSE(unparsable);
  EXPECT_TRUE(StartsWith(unparsable.error().Message(), "oauth: derive base URL from \"http://[::1/mcp\": "))
      << unparsable.error().Message();
}

TEST(RegisterClientTest, SendsThePublicClientRequest) {
  FakeAuthServer fake;
  auto r = oauth::RegisterClient(kCtx, fake.BaseURL() + "/register", "http://127.0.0.1:5555/callback", nullptr);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->clientID, "registered-client");
  EXPECT_EQ(r->clientSecret, "");
  ASSERT_EQ(fake.RegistrationBodies().size(), 1u);
  // The body is compared byte for byte, so the order of its members is part of the expectation.
  EXPECT_EQ(fake.RegistrationBodies()[0],
            R"({"redirect_uris":["http://127.0.0.1:5555/callback"],"client_name":"Corvendal",)"
            R"("token_endpoint_auth_method":"none","grant_types":["authorization_code","refresh_token"],)"
            R"("response_types":["code"]})");

  // 200 is accepted as well as the usual 201, and a secret sent by the server is passed on to the
  // caller.
  fake.Configure([](auto& k) {
    k.registrationStatus = 200;
    k.registeredClientSecret = "s3";
  });
  EXPECT_EQ(oauth::RegisterClient(kCtx, fake.BaseURL() + "/register", "x", nullptr)->clientSecret, "s3");
}

TEST(RegisterClientTest, Errors) {
  FakeAuthServer fake;
  // An empty body makes the fake write its own error answer for the status; a given body is sent
  // as it stands. An empty client_id is treated like a missing one, even with status 201.
  struct Case {
    int status;
    std::optional<std::string> body;
    std::string message;  // exact, or a prefix when it ends in ": "
  } cases[] = {
      {200, R"({"client_secret":"x"})", "oauth: registration response missing client_id"},
      {201, R"({"client_id":""})", "oauth: registration response missing client_id"},
      {400, std::nullopt, "oauth: registration returned HTTP 400"},
      {201, "not json", "oauth: decode registration response: "},
  };
  for (const auto& c : cases) {
    fake.Configure([&](auto& k) {
      k.registrationStatus = c.status;
      k.registrationBody = c.body;
    });
    auto r = oauth::RegisterClient(kCtx, fake.BaseURL() + "/register", "x", nullptr);
    ASSERT_FALSE(r) << c.message;
    if (c.message.ends_with(": "))
      EXPECT_TRUE(StartsWith(r.error().Message(), c.message)) << r.error().Message();
    else
      EXPECT_EQ(r.error().Message(), c.message);
  }
  // Nothing is expected to listen on port 1, so the connection is refused and the transport error
  // is covered without any server.
  auto down = oauth::RegisterClient(kCtx, "http://127.0.0.1:1/register", "x", nullptr);
  ASSERT_FALSE(down);
  EXPECT_TRUE(StartsWith(down.error().Message(), "oauth: registration request: ")) << down.error().Message();
}

TEST(StateTest, RandomUrlSafeTexts) {
  auto a = oauth::GenerateState(), b = oauth::GenerateState();
  // 22 characters are what 16 bytes give in unpadded base64url: 128 bits at 6 per character,
  // rounded up.
  EXPECT_EQ(a.size(), 22u);
  EXPECT_EQ(b.size(), 22u);
  EXPECT_NE(a, b);
  // With this alphabet the value can stand in a query string without escaping.
  EXPECT_EQ(a.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"), std::string::npos);
}

TEST(PkceTest, VerifierAndChallenge) {
  // 32 bytes in unpadded base64url give 43 characters, which is also the shortest verifier PKCE
  // allows.
  EXPECT_EQ(oauth::GenerateVerifier().size(), 43u);
  // RFC 7636, appendix B.
  EXPECT_EQ(oauth::S256Challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

}  // namespace
