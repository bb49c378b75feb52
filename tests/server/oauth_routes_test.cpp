// The upstream OAuth routes in process, against the fake authorization server: what is refused
// before a flow starts, and the statuses.
#include <gtest/gtest.h>

#include "oauth/fake_auth_server.hpp"
#include "server/key_export_peer.hpp"
#include "vault_fixture.hpp"

using namespace corvd;
using namespace std::chrono_literals;

namespace {

// The routes that authorize, report and revoke upstream OAuth access are called against a fake
// authorization server whose behaviour a test can change midway. The fixture adds one server
// without a URL and one whose URL points at the fake. The tests go through the refusals in the
// order the handler meets them, the replies without a vault, and a ruleset that falls back on its
// server's token. The last test stands apart and checks which peers may be given the exported key.
class OAuthRoutes : public corvd::testing::VaultRoutesTest {
 protected:
  void SetUp() override {
    VaultRoutesTest::SetUp();
    AddServer("stdio1", "local tool");
    AddServer("remote1", "remote one", "proxied", "/cfg.json", "http");
    // The base URL comes from the fake itself, so it is put into the row once the server has been
    // added.
    Exec("UPDATE servers SET url = ? WHERE id = 'remote1'", fake_.BaseURL() + "/mcp");
  }
  corvd::testing::FakeAuthServer fake_;
};

TEST_F(OAuthRoutes, RefusalsBeforeAnyFlow) {
  auto stdio = Do("POST", "/api/oauth/authorize/local%20tool", "{}");
  EXPECT_EQ(stdio.status, 400);
  EXPECT_EQ(stdio.body, "server has no URL — OAuth requires an HTTP-transport server\n");
  // The refusal comes before discovery: nothing was asked of the authorization server.
  EXPECT_EQ(fake_.MetadataRequests(), 0);

  EXPECT_EQ(Do("POST", "/api/oauth/authorize/remote%20one", "").body, "invalid request body\n");
  // Valid JSON is not enough, the body has to be an object; "{}" is the least that is accepted.
  EXPECT_EQ(Do("POST", "/api/oauth/authorize/remote%20one", "[1]").body, "invalid request body\n");
  auto unknown = Do("POST", "/api/oauth/authorize/nobody", "{}");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, "server not found\n");
  EXPECT_EQ(Do("GET", "/api/oauth/status/nobody").status, 404);

  // Without a registration endpoint no client can be registered automatically, so the request has
  // to bring its own client_id.
  fake_.Configure([](auto& k) { k.advertiseRegistration = false; });
  auto noClient = Do("POST", "/api/oauth/authorize/remote%20one", "{}");
  EXPECT_EQ(noClient.status, 400);
  EXPECT_EQ(noClient.body,
            "client_id is required: server does not advertise a registration endpoint for automatic registration\n");

  fake_.Configure([](auto& k) { k.metadataStatus = 500; });
  // This request brings a client_id, so the refusal above can't be what answers. The upstream's
  // 500 is reported as 502, since the fault lies behind the daemon.
  auto failed = Do("POST", "/api/oauth/authorize/remote%20one", R"({"client_id":"c"})");
  EXPECT_EQ(failed.status, 502);
  EXPECT_EQ(failed.body, "OAuth discovery failed: oauth: discovery returned HTTP 500\n");
  // The failed attempts leave no trace in the status.
  EXPECT_EQ(Do("GET", "/api/oauth/status/remote%20one").body, "{\"status\":\"unauthorized\",\"is_override\":false}\n");
}

TEST_F(OAuthRoutes, WithoutAVaultEveryRouteAnswers503) {
  Build(false);
  // No server "x" exists, yet the answer is 503 and not 404: the vault is checked before the name
  // is looked up.
  for (auto [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"POST", "/api/oauth/authorize/x"}, {"GET", "/api/oauth/status/x"}, {"POST", "/api/oauth/revoke/x"}}) {
    auto r = Do(method, path, "{}");
    EXPECT_EQ(r.status, 503) << path;
    EXPECT_EQ(r.body, "OAuth not available (vault not initialized)\n") << path;
  }
}

TEST_F(OAuthRoutes, ARulesetWithoutItsOwnTokenReportsTheServers) {
  AddRuleset("rs1", "Project");
  oauth::TokenRecord rec{"remote1", "remote one", "", fake_.BaseURL(), "", "cid", fake_.BaseURL() + "/token", "a"};
  oauth::Token tok;
  tok.AccessToken = "access";
  ASSERT_TRUE(tokens_->Save(ctx_, rec, tok));
  manager_->StartRefreshers(ctx_, std::nullopt);
  // The ruleset has no token, so the server's own is reported; is_override stays false to say so.
  EXPECT_EQ(Do("GET", "/api/oauth/status/remote%20one?ruleset_id=rs1").body,
            "{\"status\":\"authorized\",\"is_override\":false}\n");
  // Revoking where the ruleset has nothing of its own is no error. These calls name the server by
  // its id, the status calls by its name.
  EXPECT_EQ(Do("POST", "/api/oauth/revoke/remote1?ruleset_id=rs1").status, 204);
  EXPECT_EQ(Do("POST", "/api/oauth/revoke/remote1").status, 204);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM oauth_tokens"), 0);
  EXPECT_EQ(Do("GET", "/api/oauth/status/remote%20one").body, "{\"status\":\"unauthorized\",\"is_override\":false}\n");
}

TEST(KeyExportPeer, OnlyCheckedPeersOfTheSameUser) {
  http::PeerInfo unixPeer;
  unixPeer.transport = http::PeerInfo::Transport::Unix;
  // Equal user ids are what lets this peer pass; the next check changes nothing but the uid and is
  // refused.
  unixPeer.cred = http::PeerCred{1, ::getuid(), ::getgid()};
  EXPECT_TRUE(server::KeyExportPeerAllowed(unixPeer));
  unixPeer.cred->uid = ::getuid() + 1;
  EXPECT_FALSE(server::KeyExportPeerAllowed(unixPeer));
  // A Unix peer without credentials is refused: an unknown user is treated like a wrong one.
  unixPeer.cred.reset();
  EXPECT_FALSE(server::KeyExportPeerAllowed(unixPeer));
  // The WSL2 host passes the listener without a known user; the key is not handed to it.
  http::PeerInfo host;
  host.remoteIP = "172.20.0.1";
  host.remotePort = 50000;
  host.localIP = "172.20.0.2";
  host.localPort = 8765;
  EXPECT_FALSE(server::KeyExportPeerAllowed(host));
  // A loopback peer whose socket cannot be found belongs to no checked user.
  http::PeerInfo ghost;
  // A loopback address is not enough in itself.
  ghost.remoteIP = "127.0.0.1";
  ghost.remotePort = 1;
  ghost.localIP = "127.0.0.1";
  ghost.localPort = 2;
  EXPECT_FALSE(server::KeyExportPeerAllowed(ghost));
}

}  // namespace
