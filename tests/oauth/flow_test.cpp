// The authorization-code flow with PKCE against the fake authorization server.
#include "oauth/flow.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/json.hpp"
#include "http/client.hpp"
#include "http/url.hpp"
#include "oauth/discovery.hpp"
#include "oauth/fake_auth_server.hpp"

using namespace corvd;
using corvd::testing::FakeAuthServer;
using Tamper = FakeAuthServer::Tamper;

namespace {

// RedirectURL stays empty, so the tests read the actual redirect from the authorization URL or the
// registration body. With no clientID, the flow registers a client if it is also given a
// registration URL.
oauth::ClientConfig ConfigFor(const FakeAuthServer& fake, std::string clientID = "") {
  return oauth::ClientConfig{.ClientID = std::move(clientID),
                             .ClientSecret = "",
                             .AuthURL = fake.BaseURL() + "/authorize",
                             .TokenURL = fake.BaseURL() + "/token",
                             .Scopes = {},
                             .RedirectURL = ""};
}

http::QueryValues QueryOf(const std::string& url) {
  auto q = url.find('?');
  return http::QueryValues::Parse(q == std::string::npos ? "" : url.substr(q + 1));
}

// True when something still accepts connections on the port (asked on another path, so a
// flow's callback is not touched).
bool Listening(int port) {
  // Any HTTP answer counts as listening, whatever its status; only a request that fails, for
  // instance by running into the two-second timeout, gives false.
  http::ClientOptions opts;
  opts.timeout = std::chrono::seconds(2);
  http::ClientRequest req;
  req.url = "http://127.0.0.1:" + std::to_string(port) + "/probe";
  return http::Client(opts).Do(base::Context::Background(), req).has_value();
}

int PortOf(const std::string& authorizeURL) {
  return std::stoi(QueryOf(authorizeURL).Get("redirect_uri").substr(17));
}

TEST(FlowTest, RegistersAuthorizesAndExchangesWithOneRedirectURI) {
  FakeAuthServer fake;
  FakeAuthServer::BrowserVisit visit;
  std::string opened;
  // Authorize also opens the callback and waits for its answer, so the flow has to be serving its
  // listener already while this function runs.
  auto browser = [&](const std::string& url) {
    opened = url;
    visit = fake.Authorize(url);
    return base::Ok();
  };
  auto r =
      oauth::runPKCEFlow(base::Context::Background(), fake.BaseURL() + "/register", ConfigFor(fake), browser, nullptr);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->clientID, "registered-client");
  EXPECT_FALSE(r->token.AccessToken.empty());
  EXPECT_FALSE(r->token.RefreshToken.empty());
  ASSERT_TRUE(r->token.Expiry);
  EXPECT_EQ(visit.status, 200);
  EXPECT_EQ(visit.body, "Authorization complete. You may close this tab.\n");

  auto q = QueryOf(opened);
  const std::string redirect = q.Get("redirect_uri");
  EXPECT_TRUE(redirect.starts_with("http://127.0.0.1:") && redirect.ends_with("/callback")) << redirect;
  EXPECT_EQ(q.Get("client_id"), "registered-client");
  EXPECT_EQ(q.Get("response_type"), "code");
  EXPECT_EQ(q.Get("access_type"), "offline");
  EXPECT_EQ(q.Get("code_challenge_method"), "S256");
  EXPECT_EQ(q.Get("state").size(), 22u);
  // No scopes were configured, so the parameter must be absent rather than sent empty.
  EXPECT_FALSE(q.Has("scope"));

  // The same redirect, port included, must appear in the registration, the authorization request
  // and the token request. The port therefore has to be settled before the client registers.
  auto reg = base::json::Parse(fake.RegistrationBodies().at(0)).value();
  EXPECT_EQ(reg.at("redirect_uris").at(0).as_string(), redirect);
  auto reqs = fake.TokenRequests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].form["redirect_uri"], redirect);
  EXPECT_EQ(reqs[0].form["grant_type"], "authorization_code");
  EXPECT_EQ(reqs[0].form["code_verifier"].size(), 43u);  // the fake checked it against the S256 challenge
  EXPECT_EQ(reqs[0].status, 200);
  // The flow has closed its listener.
  EXPECT_FALSE(Listening(std::stoi(redirect.substr(17))));
}

// A server that publishes no metadata at all: the client registers, authorizes and exchanges
// the code at the fixed endpoints of its origin, /register included, with no client id given.
TEST(FlowTest, SignsInThroughTheFixedEndpointsWhenNoMetadataExists) {
  FakeAuthServer fake;
  fake.Configure([](auto& k) { k.metadataStatus = 404; });
  // Discovery starts from the /mcp address, yet the endpoints it falls back to sit directly under
  // the origin, without that path.
  auto m = oauth::Discover(base::Context::Background(), fake.BaseURL() + "/mcp", nullptr);
  ASSERT_TRUE(m) << m.error().Message();
  ASSERT_EQ(m->RegistrationEndpoint, fake.BaseURL() + "/register");
  oauth::ClientConfig cfg{.ClientID = "",
                          .ClientSecret = "",
                          .AuthURL = m->AuthorizationEndpoint,
                          .TokenURL = m->TokenEndpoint,
                          .Scopes = {},
                          .RedirectURL = ""};
  auto browser = [&](const std::string& url) {
    EXPECT_TRUE(url.starts_with(fake.BaseURL() + "/authorize?")) << url;
    (void)fake.Authorize(url);
    return base::Ok();
  };
  auto r = oauth::runPKCEFlow(base::Context::Background(), m->RegistrationEndpoint, cfg, browser, nullptr);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->clientID, "registered-client");
  EXPECT_FALSE(r->token.AccessToken.empty());
  // The empty ClientID makes the flow register, and it must do so exactly once.
  EXPECT_EQ(fake.RegistrationBodies().size(), 1u);
  ASSERT_EQ(fake.TokenRequests().size(), 1u);
  EXPECT_EQ(fake.TokenRequests()[0].form["grant_type"], "authorization_code");
  EXPECT_EQ(fake.TokenRequests()[0].status, 200);
}

// Each case lists the visits made to one authorization URL, the flow's error, and the body the
// first visit gets back. In the first case a genuine callback follows the forged one, and the flow
// must still fail: the first callback decides the outcome.
TEST(FlowTest, CallbackFailures) {
  FakeAuthServer fake;
  struct Case {
    std::vector<Tamper> visits;
    std::string error;
    std::string browserSaw;
  } cases[] = {
      {{Tamper::WrongState, Tamper::None}, "oauth: state mismatch in callback", "state mismatch\n"},
      {{Tamper::ErrorRedirect}, "oauth: missing code in callback", "missing code\n"},
      {{Tamper::NoCode}, "oauth: missing code in callback", "missing code\n"},
  };
  for (const auto& c : cases) {
    FakeAuthServer::BrowserVisit first;
    auto browser = [&](const std::string& url) {
      for (std::size_t i = 0; i < c.visits.size(); ++i) {
        auto v = fake.Authorize(url, c.visits[i]);
        // Only the first answer is kept, because later visits reach a flow whose result is already
        // settled.
        if (i == 0) first = v;
      }
      return base::Ok();
    };
    auto r = oauth::runPKCEFlow(base::Context::Background(), "", ConfigFor(fake, "cid"), browser, nullptr);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().Message(), c.error);
    EXPECT_EQ(first.status, 400);
    EXPECT_EQ(first.body, c.browserSaw);
  }
  // Checked once for all cases together: no rejected callback may lead to a code exchange.
  EXPECT_TRUE(fake.TokenRequests().empty());
}

// The browser function only notes the port and never visits the URL, so no callback arrives and
// cancelling the context is what ends the wait.
TEST(FlowTest, CancellingWhileWaitingFreesThePort) {
  FakeAuthServer fake;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Written by the browser function and polled by the canceller thread, hence atomic; 0 means the
  // URL has not been opened yet.
  std::atomic<int> port{0};
  auto browser = [&](const std::string& url) {
    port = PortOf(url);
    return base::Ok();
  };
  // Cancels only once the listener answers, so the test covers a flow that is already waiting and
  // not one cancelled before it started.
  std::thread canceller([&, cancel = cancel] {
    while (port == 0 || !Listening(port)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    cancel();
  });
  auto r = oauth::runPKCEFlow(ctx, "", ConfigFor(fake, "cid"), browser, nullptr);
  // Joined before the assertions, since a failing ASSERT returns from the test and destroying a
  // joinable thread terminates the process.
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "context canceled");
  EXPECT_TRUE(r.error().Is(base::ErrorKind::Canceled));
  EXPECT_FALSE(Listening(port));
}

// Covers both ways to skip registration: a client id given along with a registration URL, and
// neither of the two, where the flow goes on with an empty client id.
TEST(FlowTest, RegistrationOnlyWithoutAClientID) {
  FakeAuthServer fake;
  std::string opened;
  auto browser = [&](const std::string& url) {
    opened = url;
    fake.Authorize(url);
    return base::Ok();
  };
  auto given = oauth::runPKCEFlow(base::Context::Background(), fake.BaseURL() + "/register", ConfigFor(fake, "mine"),
                                  browser, nullptr);
  ASSERT_TRUE(given) << given.error().Message();
  EXPECT_EQ(given->clientID, "mine");
  EXPECT_TRUE(fake.RegistrationBodies().empty());

  auto cfg = ConfigFor(fake);
  cfg.Scopes = {"read", "write"};
  auto anonymous = oauth::runPKCEFlow(base::Context::Background(), "", cfg, browser, nullptr);
  ASSERT_TRUE(anonymous) << anonymous.error().Message();
  EXPECT_EQ(anonymous->clientID, "");
  // Has and Get together pin down a parameter that is present with an empty value, as opposed to
  // one left out.
  EXPECT_TRUE(QueryOf(opened).Has("client_id"));
  EXPECT_EQ(QueryOf(opened).Get("client_id"), "");
  EXPECT_EQ(QueryOf(opened).Get("scope"), "read write");
  EXPECT_TRUE(fake.RegistrationBodies().empty());
}

// Registration comes before the browser, so its failure must leave the browser unopened; a browser
// that cannot be started must end the flow as well instead of leaving it waiting for a callback.
TEST(FlowTest, FailedRegistrationOrBrowserEndsTheFlow) {
  FakeAuthServer fake;
  fake.Configure([](auto& k) { k.registrationStatus = 400; });
  bool opened = false;
  auto browser = [&](const std::string&) {
    opened = true;
    return base::Ok();
  };
  auto r =
      oauth::runPKCEFlow(base::Context::Background(), fake.BaseURL() + "/register", ConfigFor(fake), browser, nullptr);
  ASSERT_FALSE(r);
  // The flow puts its own prefix before the registration error, which already carries one, so
  // "oauth: " appears twice.
  EXPECT_EQ(r.error().Message(), "oauth: dynamic client registration: oauth: registration returned HTTP 400");
  EXPECT_FALSE(opened);
  // With no authorization URL to read, the port comes from the registration request, which the
  // fake records even when it refuses it. The probe shows that the listener is closed on this
  // failure path too.
  auto redirect = base::json::Parse(fake.RegistrationBodies().at(0)).value().at("redirect_uris").at(0).as_string();
  EXPECT_FALSE(Listening(std::stoi(std::string(redirect.subview(17)))));

  auto failing = [](const std::string&) { return base::Status(base::Fail("exec: \"xdg-open\": not found")); };
  auto b = oauth::runPKCEFlow(base::Context::Background(), "", ConfigFor(fake, "cid"), failing, nullptr);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().Message(), "oauth: open browser: exec: \"xdg-open\": not found");
}

// The fake refuses HTTP Basic with a 401, so the exchange has to be tried again with the client id
// in the form. Both attempts are recorded: the refused one first, then the one that succeeds.
TEST(FlowTest, ExchangeFallsBackToFormAuthentication) {
  FakeAuthServer fake;
  fake.Configure([](auto& k) { k.clientAuth = FakeAuthServer::ClientAuth::FormOnly; });
  auto browser = [&](const std::string& url) {
    fake.Authorize(url);
    return base::Ok();
  };
  auto r = oauth::runPKCEFlow(base::Context::Background(), "", ConfigFor(fake, "form-client"), browser, nullptr);
  ASSERT_TRUE(r) << r.error().Message();
  auto reqs = fake.TokenRequests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].status, 401);
  EXPECT_EQ(reqs[1].form["client_id"], "form-client");
  EXPECT_EQ(reqs[1].status, 200);
}

}  // namespace
