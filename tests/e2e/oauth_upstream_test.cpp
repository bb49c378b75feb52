// Upstream OAuth in the running daemon against a protected MCP server of today's kind: the sign-in
// through the REST route (discovery by the resource metadata, registration, the resource
// indicator), the server served at once to the official SDK client through /mcp/{id}, and a
// tool call that earns one step-up sign-in.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "base/json.hpp"
#include "browser_opener.hpp"
#include "daemon.hpp"
#include "db/queries_servers.hpp"
#include "home_store.hpp"
#include "http/url.hpp"
#include "oauth/fake_auth_server.hpp"
#include "oauth/fake_resource_server.hpp"
#include "peers.hpp"
#include "support/files.hpp"
#include "support/shell.hpp"

using namespace corvd;
using namespace corvd::testing;
using namespace std::chrono_literals;

namespace {

using mcp::testing::Child;

http::QueryValues QueryOf(const std::string& url) {
  auto q = url.find('?');
  return http::QueryValues::Parse(q == std::string::npos ? "" : url.substr(q + 1));
}

const http::Headers kJSON = [] {
  http::Headers h;
  h.Set("Content-Type", "application/json");
  return h;
}();

// One tool call by the SDK client through the gateway; its JSON line.
boost::json::value SdkCall(int port, const std::string& id, const std::string& spec) {
  auto child = Child::Start({"node", mcp::testing::SdkClientScript(), "streamable",
                             "http://127.0.0.1:" + std::to_string(port) + "/mcp/" + id, "call", spec});
  EXPECT_TRUE(child);
  if (!child) return nullptr;
  auto v = (*child)->NextJson(60s);
  EXPECT_TRUE(v.is_object()) << (*child)->Stderr();
  return v;
}

TEST(OAuthUpstreamE2E, SignInServesTheServerAtOnceAndAToolCallStepsUpOnce) {
  if (auto why = mcp::testing::PeersMissing(); !why.empty()) GTEST_SKIP() << why;
  FakeAuthServer as;
  as.Configure([](auto& k) {
    k.issuerPath = "/tenant1";
    k.metadataPath = "/.well-known/oauth-authorization-server/tenant1";
    k.authMethodsSupported = {"client_secret_post"};
    k.requiredAuthMethod = "client_secret_post";
    k.registeredClientSecret = "registered-secret";
    k.grantableScopes = {"mcp:basic", "mcp:write"};
  });
  FakeResourceServer rs(as);
  rs.Configure([](auto& k) {
    k.challengeScope = "mcp:basic";
    k.scopesSupported = {"mcp:basic", "mcp:write"};
  });

  TempHome home;
  Daemon d(home.Path(), {"serve", "--port", "0", "--no-browser", "--no-tray"}, {{"PATH", PathWithOpener(home)}});
  StopOnExit stop{d};
  const int port = d.WaitListening(90s);
  ASSERT_GT(port, 0) << d.Stderr();
  // Registered after the start: the gateway has never seen it.
  StoreSQL(home,
           "INSERT INTO servers (id, name, client, config_path, transport, url, conn_status, route_status) VALUES "
           "('rem1', 'remote one', '', '', 'http', '" +
               rs.URL() + "', 'unknown', 'proxied');");

  auto started = Call(port, "POST", "/api/oauth/authorize/remote%20one", kJSON, "{}");
  ASSERT_EQ(started.status, 202) << started.body;
  auto status = [&] { return Call(port, "GET", "/api/oauth/status/remote%20one").body; };
  ASSERT_TRUE(Eventually([&] { return status() == "{\"status\":\"authorized\",\"is_override\":false}\n"; }))
      << status() << d.Stderr();

  // What reached the authorization server: the challenge's scope and the resource, and a token
  // request authenticated as the server takes it.
  auto opened = Opened(home);
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_TRUE(opened[0].starts_with(as.Issuer() + "/authorize?")) << opened[0];
  EXPECT_EQ(QueryOf(opened[0]).Get("scope"), "mcp:basic");
  EXPECT_EQ(QueryOf(opened[0]).Get("resource"), rs.URL());
  auto tokens = as.TokenRequests();
  ASSERT_EQ(tokens.size(), 1u);
  EXPECT_EQ(tokens[0].status, 200);
  EXPECT_EQ(tokens[0].form["resource"], rs.URL());
  EXPECT_EQ(tokens[0].form["client_secret"], "registered-secret");
  EXPECT_EQ(StoreSQL(home, "SELECT scope || '|' || client_id FROM oauth_tokens WHERE server_id = 'rem1';"),
            "mcp:basic|registered-client");
  // The registered secret is never stored or logged.
  EXPECT_EQ(Shell("grep -c registered-secret " + home.DataDir() + "/corvd.db || true"), "0");
  EXPECT_EQ(d.Stderr().find("registered-secret"), std::string::npos);

  // Served without a restart.
  ASSERT_TRUE(d.WaitFor("gateway: mounted /mcp/rem1 ", 30s)) << d.Stderr();
  auto echo = SdkCall(port, "rem1", R"({"name":"echo","arguments":{"message":"signed in"}})");
  ASSERT_TRUE(echo.is_object());
  EXPECT_EQ(echo.at("text").as_string(), "signed in");
  EXPECT_FALSE(echo.at("isError").as_bool());

  // Tool calls now need one more scope: the call signs in once more with both and goes through.
  rs.Configure([](auto& k) { k.callScopes = {"mcp:basic", "mcp:write"}; });
  auto stepped = SdkCall(port, "rem1", R"({"name":"echo","arguments":{"message":"stepped up"}})");
  ASSERT_TRUE(stepped.is_object());
  EXPECT_EQ(stepped.at("text").as_string(), "stepped up") << d.Stderr();
  opened = Opened(home);
  ASSERT_EQ(opened.size(), 2u);
  EXPECT_EQ(QueryOf(opened[1]).Get("scope"), "mcp:basic mcp:write");
  EXPECT_EQ(rs.InsufficientScopeAnswers(), 1);

  // A scope that no sign-in can give: one step-up and one retry for the call, then its failure.
  rs.Configure([](auto& k) { k.callScopes = {"mcp:admin"}; });
  auto refused = SdkCall(port, "rem1", R"({"name":"echo","arguments":{"message":"never"}})");
  ASSERT_TRUE(refused.is_object());
  EXPECT_NE(base::json::Marshal(refused).find("403"), std::string::npos) << base::json::Marshal(refused);
  opened = Opened(home);
  ASSERT_EQ(opened.size(), 3u);
  EXPECT_EQ(QueryOf(opened[2]).Get("scope"), "mcp:basic mcp:write mcp:admin");
  EXPECT_EQ(rs.InsufficientScopeAnswers(), 3);
}

// A server whose set-up was skipped at the start for want of a token is set up once the user has
// signed in, and a shim session reaches it, all without a restart.
TEST(OAuthUpstreamE2E, ASkippedServerIsSetUpAfterSignInAndServesTheShim) {
  if (auto why = mcp::testing::PeersMissing(); !why.empty()) GTEST_SKIP() << why;
  FakeAuthServer as;
  FakeResourceServer rs(as);
  TempHome home;
  {
    auto store = OpenStore(home);
    ASSERT_TRUE(store);
    auto st = db::ServerQueries(store->Write())
                  .InsertServer(base::Context::Background(), {.id = "rem1",
                                                              .name = "remote one",
                                                              .client = "e2e",
                                                              .config_path = "",
                                                              .transport = "http",
                                                              .url = db::NullString::Of(rs.URL()),
                                                              .conn_status = "unknown",
                                                              .route_status = "proxied"});
    ASSERT_TRUE(st) << st.error().Message();
  }
  Daemon d(home.Path(), {"serve", "--port", "0", "--no-browser", "--no-tray"}, {{"PATH", PathWithOpener(home)}});
  StopOnExit stop{d};
  const int port = d.WaitListening(90s);
  ASSERT_GT(port, 0) << d.Stderr();
  ASSERT_TRUE(d.WaitFor("gateway: skip \"remote one\" (rem1)", 60s)) << d.Stderr();

  ASSERT_EQ(Call(port, "POST", "/api/oauth/authorize/remote%20one", kJSON, "{}").status, 202);
  ASSERT_TRUE(d.WaitFor("gateway: mounted /mcp/rem1 ", 30s)) << d.Stderr();

  auto shim = Child::Start({"node", mcp::testing::SdkShimClientScript(), ShimPath(),
                            R"([{"call":"echo","args":{"message":"through the shim"}}])"},
                           {{"CORVD_SERVER_ID", "rem1"}, {"XDG_RUNTIME_DIR", ""}, {"HOME", home.Path()}});
  ASSERT_TRUE(shim);
  boost::json::value result;
  for (int i = 0; i < 5; ++i) {
    result = (*shim)->NextJson(60s);
    if (!result.is_object() || !result.as_object().contains("event")) break;
  }
  ASSERT_TRUE(result.is_object()) << (*shim)->Stderr() << d.Stderr();
  EXPECT_EQ(base::json::Marshal(result), R"({"step":0,"text":"through the shim","isError":false})")
      << (*shim)->Stderr();
}

}  // namespace
