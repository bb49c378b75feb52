// Discovery through the protected-resource metadata, client authentication at the token
// endpoint, and the resource indicator, against the fake authorization server and the fake
// MCP server it protects.
#include "oauth/resource_discovery.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/json.hpp"
#include "http/url.hpp"
#include "oauth/fake_auth_server.hpp"
#include "oauth/fake_resource_server.hpp"
#include "oauth/flow.hpp"

using namespace corvd;
using corvd::testing::FakeAuthServer;
using corvd::testing::FakeResourceServer;
using PRMAt = FakeResourceServer::PRMAt;

namespace {

const base::Context kCtx = base::Context::Background();

// Compares whole paths, so a request for a well-known location with /tenant1 behind it does not
// count as one for the bare location. The forbidden checks below depend on that.
bool Asked(const std::vector<std::string>& paths, std::string_view path) {
  return std::find(paths.begin(), paths.end(), path) != paths.end();
}

// A URL without a query gives an empty set, so Get can be used on it without a check.
http::QueryValues QueryOf(const std::string& url) {
  auto q = url.find('?');
  return http::QueryValues::Parse(q == std::string::npos ? "" : url.substr(q + 1));
}

// Each case gives the values of the challenge headers, in order, and the fields expected from
// them. The table fixes that scheme and parameter names match in any case, that values may be bare
// or quoted with escapes, that a Bearer challenge is found behind another scheme or in a later
// header, and that a quote left open runs to the end of the value.
TEST(BearerChallengeTest, Table) {
  struct Case {
    std::vector<std::string_view> values;
    bool present;
    std::string error, scope, metadata;
  } cases[] = {
      {{R"(Bearer resource_metadata="https://r.example/.well-known/oauth-protected-resource/mcp")"},
       true,
       "",
       "",
       "https://r.example/.well-known/oauth-protected-resource/mcp"},
      {{R"(Bearer error="insufficient_scope", scope="a b", resource_metadata="u")"},
       true,
       "insufficient_scope",
       "a b",
       "u"},
      {{R"(bearer Scope=read,error=invalid_token)"}, true, "invalid_token", "read", ""},
      // Another scheme first, its parameters not taken for the Bearer one's.
      {{R"(Basic realm="x", scope="no", Bearer scope="yes", DPoP algs="ES256")"}, true, "", "yes", ""},
      {{"Basic realm=\"x\"", R"(Bearer scope="second header")"}, true, "", "second header", ""},
      {{R"(Bearer scope="with \"escaped\" quote")"}, true, "", "with \"escaped\" quote", ""},
      {{"Basic realm=\"only\""}, false, "", "", ""},
      {{}, false, "", "", ""},
      {{R"(Bearer scope="unterminated)"}, true, "", "unterminated", ""},
  };
  for (const auto& c : cases) {
    auto got = oauth::ParseBearerChallenge(c.values);
    // The empty list is tested first, because indexing it would be undefined.
    SCOPED_TRACE(c.values.empty() ? "(none)" : std::string(c.values[0]));
    EXPECT_EQ(got.present, c.present);
    EXPECT_EQ(got.error, c.error);
    EXPECT_EQ(got.scope, c.scope);
    EXPECT_EQ(got.resourceMetadata, c.metadata);
  }
}

TEST(MetadataLocationsTest, Table) {
  // The path goes behind the well-known prefix, and the more specific location comes first. The
  // host is lowercased, and the query, the fragment and the trailing slash are dropped, so
  // /v1/mcp/?x=1#f becomes /v1/mcp.
  EXPECT_EQ(oauth::ResourceMetadataURLs("https://MCP.Example:8443/v1/mcp/?x=1#f"),
            (std::vector<std::string>{"https://mcp.example:8443/.well-known/oauth-protected-resource/v1/mcp",
                                      "https://mcp.example:8443/.well-known/oauth-protected-resource"}));
  // With no path the specific and the root location are the same URL, so it is listed once.
  EXPECT_EQ(oauth::ResourceMetadataURLs("https://mcp.example/"),
            std::vector<std::string>{"https://mcp.example/.well-known/oauth-protected-resource"});
  // An issuer with a path has three candidates: both documents with the path inserted behind the
  // well-known part, then the OpenID one with the path in front of it.
  EXPECT_EQ(oauth::AuthServerMetadataURLs("https://as.example/tenant1"),
            (std::vector<std::string>{"https://as.example/.well-known/oauth-authorization-server/tenant1",
                                      "https://as.example/.well-known/openid-configuration/tenant1",
                                      "https://as.example/tenant1/.well-known/openid-configuration"}));
  // Without a path the two OpenID forms coincide, which leaves two candidates.
  EXPECT_EQ(oauth::AuthServerMetadataURLs("https://as.example/"),
            (std::vector<std::string>{"https://as.example/.well-known/oauth-authorization-server",
                                      "https://as.example/.well-known/openid-configuration"}));
  // The scheme and host are lowercased because they compare without regard to case; the path keeps
  // its case because it does not. The port stays, while credentials and fragment must not end up
  // in the identifier.
  EXPECT_EQ(oauth::CanonicalResource("HTTPS://user:pw@MCP.example:8443/Path/mcp#frag").value(),
            "https://mcp.example:8443/Path/mcp");
  EXPECT_EQ(oauth::CanonicalResource("https://mcp.example/").value(), "https://mcp.example");
  // Without a scheme there is no resource to name, and the result is an error; the list of
  // locations for a malformed URL is simply empty.
  EXPECT_FALSE(oauth::CanonicalResource("mcp.example/mcp"));
  EXPECT_TRUE(oauth::ResourceMetadataURLs("not a url").empty());
}

TEST(DiscoverServerTest, EachPathToTheAuthorizationServer) {
  // Each case puts the two documents at one place each. For issuers under /tenant1 the bare
  // location is forbidden, since a document found there would speak for a different issuer.
  struct Case {
    std::string name;
    PRMAt prm;
    bool challengeNamesMetadata;
    std::string issuerPath, metadataPath;
    std::string forbidden;  // a location that must not be asked
  } cases[] = {
      {"challenge names a custom document", PRMAt::Custom, true, "", "/.well-known/oauth-authorization-server", ""},
      {"path-inserted resource metadata", PRMAt::PathInserted, false, "", "/.well-known/oauth-authorization-server",
       ""},
      {"root resource metadata", PRMAt::Root, false, "", "/.well-known/oauth-authorization-server", ""},
      {"OpenID Connect at the root", PRMAt::PathInserted, true, "", "/.well-known/openid-configuration", ""},
      {"RFC 8414 path-inserted", PRMAt::Root, false, "/tenant1", "/.well-known/oauth-authorization-server/tenant1",
       "/.well-known/oauth-authorization-server"},
      {"OpenID Connect path-inserted", PRMAt::PathInserted, true, "/tenant1",
       "/.well-known/openid-configuration/tenant1", "/.well-known/oauth-authorization-server"},
      {"OpenID Connect path-appended", PRMAt::Custom, true, "/tenant1", "/tenant1/.well-known/openid-configuration",
       "/.well-known/oauth-authorization-server"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // New servers for each case, so that the recorded paths and requests belong to this case
    // alone. The resource server is built on the authorization server and therefore comes second.
    FakeAuthServer as;
    as.Configure([&](auto& k) {
      k.issuerPath = c.issuerPath;
      k.metadataPath = c.metadataPath;
    });
    FakeResourceServer rs(as);
    rs.Configure([&](auto& k) {
      k.prm = c.prm;
      k.challengeNamesMetadata = c.challengeNamesMetadata;
    });
    auto d = oauth::DiscoverServer(kCtx, rs.URL(), nullptr);
    ASSERT_TRUE(d) << d.error().Message();
    // Names the candidate that answered, which shows that the earlier ones were passed over and
    // not mistaken for metadata.
    EXPECT_EQ(d->metadataURL, as.BaseURL() + c.metadataPath);
    EXPECT_EQ(d->metadata.Issuer, as.Issuer());
    // The expected endpoints are built on Issuer(), so in the tenant cases they carry the /tenant1
    // path too.
    EXPECT_EQ(d->metadata.AuthorizationEndpoint, as.Issuer() + "/authorize");
    EXPECT_EQ(d->metadata.TokenEndpoint, as.Issuer() + "/token");
    EXPECT_EQ(d->metadata.RegistrationEndpoint, as.Issuer() + "/register");
    EXPECT_EQ(d->resource, rs.URL());
    if (!c.forbidden.empty()) {
      EXPECT_FALSE(Asked(as.Paths(), c.forbidden));
    }
    // The path-inserted resource metadata comes before the root one.
    auto reqs = rs.Requests();
    // Gives the position of the first matching request, or the number of requests when there is
    // none.
    auto at = [&](const std::string& r) { return std::find(reqs.begin(), reqs.end(), r) - reqs.begin(); };
    if (c.prm == PRMAt::Root) {
      EXPECT_LT(at("GET /.well-known/oauth-protected-resource/mcp"), at("GET /.well-known/oauth-protected-resource"));
    }
    if (c.prm == PRMAt::Custom) {
      // A position equal to the size means never asked: the challenge named the document, so the
      // standard location was not tried. The cast avoids comparing signed with unsigned.
      EXPECT_EQ(at("GET /.well-known/oauth-protected-resource/mcp"), static_cast<long>(reqs.size()));
    }
  }
}

TEST(DiscoverServerTest, AnOlderServerKeepsItsSingleDocument) {
  FakeAuthServer fake;  // answers 404 to the MCP path and serves the document at its origin
  auto d = oauth::DiscoverServer(kCtx, fake.BaseURL() + "/mcp", nullptr);
  ASSERT_TRUE(d) << d.error().Message();
  // An empty metadataURL marks that the document did not come through protected-resource metadata
  // but from the MCP server's own origin.
  EXPECT_EQ(d->metadataURL, "");
  EXPECT_EQ(d->metadata.TokenEndpoint, fake.BaseURL() + "/token");
  EXPECT_EQ(d->metadata.RegistrationEndpoint, fake.BaseURL() + "/register");
  EXPECT_TRUE(d->scopes.empty());

  // No document either: the fixed endpoints at the MCP origin.
  FakeAuthServer as;
  FakeResourceServer rs(as);
  // With the metadata nowhere to be found, the endpoints are composed from the origin of the MCP
  // server, rs.BaseURL(), and not from its /mcp path or from the authorization server.
  rs.Configure([](auto& k) { k.prm = PRMAt::Nowhere; });
  auto fallback = oauth::DiscoverServer(kCtx, rs.URL(), nullptr);
  ASSERT_TRUE(fallback) << fallback.error().Message();
  EXPECT_EQ(fallback->metadata.AuthorizationEndpoint, rs.BaseURL() + "/authorize");
  EXPECT_EQ(fallback->metadata.TokenEndpoint, rs.BaseURL() + "/token");
  EXPECT_EQ(fallback->metadata.RegistrationEndpoint, rs.BaseURL() + "/register");

  // Failures of the last resort keep their words.
  fake.Configure([](auto& k) { k.metadataStatus = 500; });
  // A 500 is not taken for a missing document: 404 leads on to the fixed endpoints, while this
  // ends discovery with an error.
  auto failed = oauth::DiscoverServer(kCtx, fake.BaseURL() + "/mcp", nullptr);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "oauth: discovery returned HTTP 500");
}

TEST(DiscoverServerTest, ScopeSelection) {
  // The scope in the challenge wins, even over a longer supported list. Without one the supported
  // scopes are all taken, and with neither the result is empty, not an error.
  struct Case {
    std::string challengeScope;
    std::vector<std::string> supported;
    std::vector<std::string> want;
  } cases[] = {
      {"mcp:basic", {"mcp:basic", "mcp:write"}, {"mcp:basic"}},
      {"", {"mcp:basic", "mcp:read", "mcp:write"}, {"mcp:basic", "mcp:read", "mcp:write"}},
      {"", {}, {}},
  };
  for (const auto& c : cases) {
    FakeAuthServer as;
    FakeResourceServer rs(as);
    rs.Configure([&](auto& k) {
      k.challengeScope = c.challengeScope;
      k.scopesSupported = c.supported;
    });
    auto d = oauth::DiscoverServer(kCtx, rs.URL(), nullptr);
    ASSERT_TRUE(d) << d.error().Message();
    EXPECT_EQ(d->scopes, c.want) << c.challengeScope;
  }
}

TEST(DiscoverServerTest, MetadataForAnotherResourceIsRefused) {
  FakeAuthServer as;
  FakeResourceServer rs(as);
  // A different host, a sibling path, and /mc, which is a string prefix of /mcp but no parent of
  // it. The last one fails only if the comparison respects path segments.
  for (const std::string& other :
       std::vector<std::string>{"https://evil.example/mcp", rs.BaseURL() + "/other", rs.BaseURL() + "/mc"}) {
    rs.Configure([&](auto& k) { k.resource = other; });
    auto d = oauth::DiscoverServer(kCtx, rs.URL(), nullptr);
    ASSERT_FALSE(d) << other;
    // The message gives both identifiers, so that a mismatch can be told from a missing document.
    EXPECT_EQ(d.error().Message(),
              "oauth: protected resource metadata is for \"" + other + "\", not \"" + rs.URL() + "\"");
  }
  EXPECT_TRUE(as.Paths().empty());  // nothing was asked of the authorization server
  // A parent of the MCP URL, or its origin, covers it.
  for (const std::string& parent : std::vector<std::string>{rs.BaseURL(), rs.BaseURL() + "/"}) {
    // The origin covers the MCP URL with or without its trailing slash.
    rs.Configure([&](auto& k) { k.resource = parent; });
    EXPECT_TRUE(oauth::DiscoverServer(kCtx, rs.URL(), nullptr)) << parent;
  }
}

TEST(DiscoverServerTest, AServerThatOpensASessionWithoutATokenHasItEnded) {
  FakeAuthServer as;
  FakeResourceServer rs(as);
  // Discovery contacts the MCP endpoint without a token and usually meets a challenge; here the
  // server accepts the request and opens a session.
  rs.Configure([](auto& k) { k.openInitialize = true; });
  auto d = oauth::DiscoverServer(kCtx, rs.URL(), nullptr);
  ASSERT_TRUE(d) << d.error().Message();
  auto reqs = rs.Requests();
  // The session was opened only by the probe, so discovery has to close it itself or it would stay
  // behind on the server.
  EXPECT_NE(std::find(reqs.begin(), reqs.end(), "DELETE /mcp"), reqs.end());
  EXPECT_EQ(rs.SessionCount(), 0u);
}

// The flow speaks to the token endpoint as the registration or the metadata says, and names the
// resource on both requests.
TEST(ClientAuthTest, EachMethodTheServerSupports) {
  // Each method runs twice: with a client the flow registers itself, and with one the user
  // supplied.
  struct Case {
    std::string method;
    bool registers;          // else a client id (and secret) from the user
    std::string registerAs;  // what the registration request must ask for
  } cases[] = {
      {"client_secret_basic", true, "client_secret_basic"},
      {"client_secret_post", true, "client_secret_post"},
      {"none", true, "none"},
      {"client_secret_basic", false, ""},
      {"client_secret_post", false, ""},
      {"none", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + (c.registers ? " registered" : " given"));
    FakeAuthServer as;
    as.Configure([&](auto& k) {
      // The first setting is what the server offers, the second what it insists on, so a request
      // made with another method would not get its token.
      k.authMethodsSupported = {c.method};
      k.requiredAuthMethod = c.method;
      k.registeredAuthMethod = c.method;
      // Under none the client is public and has no secret, neither from registration nor from the
      // user.
      if (c.method != "none") k.registeredClientSecret = "registered-secret";
    });
    oauth::ClientConfig cfg{.AuthURL = as.BaseURL() + "/authorize", .TokenURL = as.BaseURL() + "/token"};
    // Just an identifier here; it has to turn up unchanged in the requests checked below.
    cfg.Resource = "http://127.0.0.1:1/mcp";
    cfg.AuthMethodsSupported = {c.method};
    if (!c.registers) {
      cfg.ClientID = "registered-client";
      if (c.method != "none") cfg.ClientSecret = "registered-secret";
    }
    std::string opened;
    // Signs in within the call, so runPKCEFlow finds its callback answered without a second thread
    // in the test. The URL is kept for the check of the resource parameter.
    auto browser = [&](const std::string& url) {
      opened = url;
      (void)as.Authorize(url);
      return base::Ok();
    };
    // An empty registration URL goes with the client id set above; a registering case passes the
    // URL and leaves the id empty.
    auto r = oauth::runPKCEFlow(kCtx, c.registers ? as.BaseURL() + "/register" : "", cfg, browser, nullptr);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->authMethod, c.method);
    auto reqs = as.TokenRequests();
    ASSERT_EQ(reqs.size(), 1u);  // right the first time
    EXPECT_EQ(reqs[0].status, 200);
    // These three lines say where the credentials travel. Basic puts them in the header and leaves
    // both id and secret out of the form, post puts both in the form, and none sends the id alone.
    EXPECT_EQ(reqs[0].basicAuth, c.method == "client_secret_basic");
    EXPECT_EQ(reqs[0].form.contains("client_secret"), c.method == "client_secret_post");
    EXPECT_EQ(reqs[0].form.contains("client_id"), c.method != "client_secret_basic");
    EXPECT_EQ(reqs[0].form["resource"], "http://127.0.0.1:1/mcp");
    EXPECT_EQ(QueryOf(opened).Get("resource"), "http://127.0.0.1:1/mcp");
    if (c.registers) {
      auto body = base::json::Parse(as.RegistrationBodies().at(0)).value();
      // Registration must ask for the method the server supports, and for the refresh_token grant
      // as well, which the renewal below relies on.
      EXPECT_EQ(body.at("token_endpoint_auth_method").as_string(), c.registerAs);
      EXPECT_EQ(base::json::Marshal(body.at("grant_types")), R"(["authorization_code","refresh_token"])");
    }
    // A renewal authenticates the same way.
    oauth::ClientConfig renew = cfg;
    // The renewal is built from the flow's result, because a registered client's id and method are
    // known only from there. The secret is overwritten only if the flow returned one, so a secret
    // from the user is kept.
    renew.ClientID = r->clientID;
    if (!r->clientSecret.empty()) renew.ClientSecret = r->clientSecret;
    renew.AuthMethod = r->authMethod;
    auto refreshed = oauth::Refresh(kCtx, renew, r->token.RefreshToken);
    ASSERT_TRUE(refreshed) << refreshed.error().Message();
    EXPECT_EQ(as.TokenRequests().back().form["resource"], "http://127.0.0.1:1/mcp");
  }
}

}  // namespace

namespace {

// Documents that are no metadata, or too large to be, are passed over like missing ones.
TEST(DiscoverServerTest, HostileResourceMetadataIsPassedOver) {
  // 2 << 20 is 2,097,152, so the string alone is 2 MiB. The JSON around it is well formed; only
  // the size rules this document out.
  const std::string huge = R"({"authorization_servers":[")" + std::string(2 << 20, 'a') + R"("]})";
  // The others fail one step later each: no JSON at all, JSON that is not an object, and an object
  // whose authorization_servers has the wrong type.
  for (const std::string& body :
       std::vector<std::string>{"not json", "[1,2]", "null", huge, R"({"authorization_servers":"not a list"})"}) {
    FakeAuthServer as;
    FakeResourceServer rs(as);
    rs.Configure([&](auto& k) { k.prmBody = body; });
    auto d = oauth::DiscoverServer(kCtx, rs.URL(), nullptr);
    ASSERT_TRUE(d) << d.error().Message();
    // Only the first 40 characters go into the failure message, since the huge body would flood
    // it.
    EXPECT_EQ(d->metadataURL, "") << body.substr(0, 40);
    // Ends at the fixed endpoints of the MCP origin, just as if there were no document. The
    // authorization server is never contacted, because nothing readable named it.
    EXPECT_EQ(d->metadata.TokenEndpoint, rs.BaseURL() + "/token");
    EXPECT_TRUE(as.Paths().empty());
  }
}

}  // namespace
