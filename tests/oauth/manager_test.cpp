// The OAuth manager: refreshers, renewals, statuses, flows one per key, revoke and shutdown.
#include "oauth/manager.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <set>
#include <thread>

#include "base/strings.hpp"
#include "http/client.hpp"
#include "http/url.hpp"
#include "oauth/fake_auth_server.hpp"
#include "secrets/store_fixture.hpp"

using namespace corvd;
using corvd::testing::FakeAuthServer;
using namespace std::chrono_literals;

namespace {

// Collects the URLs that flows ask the browser to open.
class Browser {
 public:
  // The returned function keeps a pointer to this object, so the Browser has to outlive each flow
  // that holds it. It records the URL and reports success without visiting the page, so a flow
  // stays waiting until the test drives the sign-in itself.
  oauth::OpenBrowserFunc Func() {
    return [this](const std::string& url) {
      std::lock_guard lk(mu_);
      urls_.push_back(url);
      cv_.notify_all();
      return base::Ok();
    };
  }
  // The n-th URL opened (0-based), waiting for it.
  std::string Wait(std::size_t n) {
    // The predicate looks at the list before blocking, so a URL recorded earlier is returned at
    // once. After ten seconds without the n-th URL the result is an empty string rather than a
    // hang; callers that go on to parse it check for that first.
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, 10s, [&] { return urls_.size() > n; });
    return urls_.size() > n ? urls_[n] : "";
  }

 private:
  // Guards urls_, which the opener may fill from a flow's thread while the test reads it.
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> urls_;
};

int PortOf(const std::string& url) {
  auto q = url.find('?');
  auto redirect = http::QueryValues::Parse(url.substr(q + 1)).Get("redirect_uri");
  return std::stoi(redirect.substr(17));
}

// Tells whether something answers HTTP on that loopback port. The status is not looked at, so the
// probe path need not be one the listener knows.
bool Listening(int port) {
  http::ClientOptions opts;
  opts.timeout = 2s;
  http::ClientRequest req;
  req.url = "http://127.0.0.1:" + std::to_string(port) + "/probe";
  return http::Client(opts).Do(base::Context::Background(), req).has_value();
}

class ManagerTest : public corvd::testing::CredentialStoreTest {
 protected:
  void SetUp() override {
    // The base fixture provides db_ and store_, which the next lines dereference, so its SetUp has
    // to come first.
    CredentialStoreTest::SetUp();
    tokens_ = std::make_unique<oauth::OAuthStore>(db_->Write(), *store_);
    manager_ = std::make_unique<oauth::OAuthManager>(*tokens_);
  }
  void TearDown() override {
    // Undone in the reverse order of SetUp: the manager was built on *tokens_ and the token store
    // on *store_, so each user goes before what it refers to.
    manager_.reset();
    tokens_.reset();
    CredentialStoreTest::TearDown();
  }
  // Named after its id: server-wide tokens of one name replace each other.
  oauth::TokenRecord Rec(std::string server, std::string ruleset = "") {
    // Built before the return statement because server is moved from there; concatenating
    // afterwards would read a moved-from string.
    std::string name = "name-" + server;
    return {std::move(server),
            std::move(name),
            std::move(ruleset),
            fake_.BaseURL(),
            "",
            "cid",
            fake_.BaseURL() + "/token",
            fake_.BaseURL() + "/authorize"};
  }
  // Stores a token whose refresh token the fake accepts.
  void Store(const std::string& server, const std::string& ruleset, const std::string& access,
             std::optional<base::TimePoint> expiry, const std::string& refresh = "") {
    // An empty refresh string means the token has none, so nothing is announced to the fake. The
    // client id must be the one Rec stores, since renewals are made under it.
    if (!refresh.empty()) fake_.AddRefreshToken(refresh, "cid");
    // A failed ASSERT returns from this helper only; the calling test goes on. An expiry of
    // nullopt stores a token without an expiry time, which the manager then hands out without
    // renewing it.
    ASSERT_TRUE(tokens_->Save(ctx_, Rec(server, ruleset), {access, "", refresh, expiry}));
  }
  // The client id is given up front, so no registration is needed. RedirectURL stays empty and the
  // flow then picks a loopback address of its own, whose port PortOf recovers from the browser
  // URL.
  oauth::ClientConfig Cfg() {
    return {.ClientID = "cid",
            .ClientSecret = "",
            .AuthURL = fake_.BaseURL() + "/authorize",
            .TokenURL = fake_.BaseURL() + "/token",
            .Scopes = {"read"},
            .RedirectURL = ""};
  }

  FakeAuthServer fake_;
  std::unique_ptr<oauth::OAuthStore> tokens_;
  std::unique_ptr<oauth::OAuthManager> manager_;
};

TEST_F(ManagerTest, RulesetTokenOverridesTheServerWideOne) {
  // Only the server-wide token exists at first, so a lookup for ruleset r1 has to fall back to it.
  Store("s1", "", "wide", std::nullopt);
  manager_->StartRefreshers(ctx_, std::nullopt);
  auto viaRuleset = manager_->GetRefresher("s1", "r1");
  ASSERT_TRUE(viaRuleset);
  // Compares pointers: the fallback hands out the server-wide refresher itself, not a second one,
  // so both keys share its renewals and state.
  EXPECT_EQ(viaRuleset, manager_->GetRefresher("s1", ""));
  EXPECT_EQ(viaRuleset->Token()->AccessToken, "wide");
  auto st = manager_->GetStatus("s1", "r1");
  EXPECT_EQ(st.status, "authorized");
  EXPECT_FALSE(st.override);

  // Saved straight into the store, behind the manager's back; the second StartRefreshers is what
  // loads it. From then on r1 has its own token, while r2 still falls back.
  Store("s1", "r1", "own", std::nullopt);
  manager_->StartRefreshers(ctx_, std::nullopt);
  EXPECT_EQ(manager_->GetRefresher("s1", "r1")->Token()->AccessToken, "own");
  EXPECT_EQ(manager_->GetRefresher("s1", "r2")->Token()->AccessToken, "wide");
  EXPECT_TRUE(manager_->GetStatus("s1", "r1").override);
  EXPECT_FALSE(manager_->GetStatus("s1", "").override);
  // An unknown server yields an empty refresher, so callers must test it before use.
  EXPECT_FALSE(manager_->GetRefresher("s2", ""));
  EXPECT_EQ(manager_->GetStatus("s2", "").status, "unauthorized");
}

TEST_F(ManagerTest, RenewsTenSecondsBeforeExpiryAndStoresTheNewToken) {
  // Both tokens are still valid. With a ten-second margin, 60 s left means no renewal and 5 s left
  // means one, so the second case shows that renewal happens before expiry and not after it.
  Store("fresh", "", "fresh-access", std::chrono::system_clock::now() + 60s, "r-fresh");
  Store("due", "", "due-access", std::chrono::system_clock::now() + 5s, "r-due");
  manager_->StartRefreshers(ctx_, std::nullopt);
  EXPECT_EQ(fake_.RefreshGrants(), 0);  // nothing is renewed at start

  EXPECT_EQ(manager_->GetRefresher("fresh", "")->Token()->AccessToken, "fresh-access");
  EXPECT_EQ(fake_.RefreshGrants(), 0);

  auto renewed = manager_->GetRefresher("due", "")->Token();
  ASSERT_TRUE(renewed) << renewed.error().Message();
  EXPECT_NE(renewed->AccessToken, "due-access");
  EXPECT_EQ(fake_.RefreshGrants(), 1);
  // The new token has to be in the store by the time Token() returns. The rotated refresh token
  // matters most: the next start reads it from there, and the old one has been replaced at the
  // server.
  auto stored = tokens_->Load(ctx_, "due", "");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->first.AccessToken, renewed->AccessToken);
  EXPECT_EQ(stored->first.RefreshToken, renewed->RefreshToken);
  EXPECT_NE(stored->first.RefreshToken, "r-due");  // the fake rotated it
  // The renewed token is valid for an hour: no second renewal.
  EXPECT_EQ(manager_->GetRefresher("due", "")->Token()->AccessToken, renewed->AccessToken);
  EXPECT_EQ(fake_.RefreshGrants(), 1);
}

TEST_F(ManagerTest, ConcurrentCallersShareOneRenewal) {
  // The delay keeps the first renewal open long enough for the other callers to arrive. Without it
  // one thread could finish before the next starts, and the sharing would go untested.
  fake_.Configure([](auto& k) { k.refreshDelay = 300ms; });
  Store("s1", "", "old", std::chrono::system_clock::now() - 1s, "r1");
  manager_->StartRefreshers(ctx_, std::nullopt);
  auto refresher = manager_->GetRefresher("s1", "");
  std::vector<std::future<std::string>> calls;
  // Eight threads ask the same refresher at once. A failed call is turned into an empty access
  // token, so that it shows up in the set below instead of throwing in the thread.
  for (int i = 0; i < 8; ++i)
    calls.push_back(
        std::async(std::launch::async, [&] { return refresher->Token().value_or(oauth::Token{}).AccessToken; }));
  std::set<std::string> seen;
  // get() blocks until each call is done, so the grant count is read when nothing is running any
  // more.
  for (auto& c : calls) seen.insert(c.get());
  EXPECT_EQ(fake_.RefreshGrants(), 1);
  // One distinct value means that the callers agree; the next two checks rule out that they agree
  // on the stale token or on a failure.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_NE(*seen.begin(), "old");
  EXPECT_NE(*seen.begin(), "");
}

TEST_F(ManagerTest, RenewalFailuresShowInTheStatus) {
  // The fake refuses the refresh token at first. Rotation is off so that r1 is still the right
  // refresh token when the same refresher tries again further down.
  fake_.Configure([](auto& k) {
    k.refreshInvalidGrant = true;
    k.rotateRefreshTokens = false;
  });
  Store("s1", "", "old", std::chrono::system_clock::now() - 1s, "r1");
  Store("s2", "", "old", std::chrono::system_clock::now() - 1s);  // no refresh token
  manager_->StartRefreshers(ctx_, std::nullopt);

  // Nothing is renewed at start, so a Token() call has to come first for the status to have a
  // failure to report. A refusal with invalid_grant becomes needs_reauth, because only a new
  // sign-in can help.
  EXPECT_FALSE(manager_->GetRefresher("s1", "")->Token());
  auto st = manager_->GetStatus("s1", "");
  EXPECT_EQ(st.status, "needs_reauth");
  ASSERT_TRUE(st.err);
  EXPECT_TRUE(st.err->Message().find("invalid_grant") != std::string::npos) << st.err->Message();

  fake_.Configure([](auto& k) { k.refreshInvalidGrant = false; });
  // The failure is not final: the next call tries the refresh again, and its success clears both
  // the status and the stored error.
  ASSERT_TRUE(manager_->GetRefresher("s1", "")->Token());
  st = manager_->GetStatus("s1", "");
  EXPECT_EQ(st.status, "authorized");
  EXPECT_FALSE(st.err);

  // An expired token without a refresh token fails as well, but is reported as a plain error and
  // not as needs_reauth.
  EXPECT_FALSE(manager_->GetRefresher("s2", "")->Token());
  st = manager_->GetStatus("s2", "");
  EXPECT_EQ(st.status, "error");
  ASSERT_TRUE(st.err);
  EXPECT_EQ(st.err->Message(), "oauth2: token expired and refresh token is not set");
}

TEST_F(ManagerTest, UnreadableTokensAreSkippedAtStart) {
  Store("s1", "", "a", std::nullopt);
  // A second store over the same database with a different key: the rows can be found, but their
  // access tokens cannot be decrypted.
  secrets::SecretStore otherKey(db_->Write(), corvd::testing::KeyOf(0x66));
  oauth::OAuthStore otherStore(db_->Write(), otherKey);
  oauth::OAuthManager other(otherStore);
  ::testing::internal::CaptureStderr();
  // Returns normally although the only token fails to load: an unreadable row is logged and passed
  // over, so it does not keep the rest from starting.
  other.StartRefreshers(ctx_, std::nullopt);
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(
      log.find("oauth: StartRefreshers: load token for \"name-s1\" ruleset=\"\": oauth: decrypt access token: ") !=
      std::string::npos)
      << log;
  EXPECT_TRUE(log.find("(skipping)") != std::string::npos);
  // A skipped token leaves no trace in the manager; the key looks as if nothing had been stored
  // for it.
  EXPECT_EQ(other.GetStatus("s1", "").status, "unauthorized");

  ::testing::internal::CaptureStderr();
  // An empty list differs from nullopt. With nullopt the stored tokens are loaded without a
  // filter; a list that is present but empty names no servers, so the readable token of s1 is left
  // out, and without a log line.
  manager_->StartRefreshers(ctx_, std::vector<oauth::ServerOAuthConfig>{});
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_FALSE(manager_->GetRefresher("s1", ""));
}

TEST_F(ManagerTest, SecondAuthorizationReplacesTheFirstAndShutdownCancels) {
  Browser browser;
  // Atomic because the callback may run on a flow's thread. It stays at zero if the replaced flow
  // ends silently.
  std::atomic<int> firstDone{0};
  std::promise<std::optional<base::Error>> second;
  ASSERT_TRUE(manager_->StartAuthorize(ctx_, "srv", "s1", "r1", fake_.BaseURL(), Cfg(), browser.Func(), "",
                                       [&](const std::optional<base::Error>&) { ++firstDone; }));
  // StartAuthorize returns before the sign-in is over. Waiting for the URL also makes sure that
  // the flow already listens, since the redirect port is part of that URL.
  std::string firstURL = browser.Wait(0);
  ASSERT_FALSE(firstURL.empty());
  EXPECT_TRUE(Listening(PortOf(firstURL)));
  EXPECT_EQ(manager_->GetStatus("s1", "r1").status, "pending");

  // Same server and ruleset as the flow still waiting, so this one takes over the key and the
  // first is cancelled.
  ASSERT_TRUE(manager_->StartAuthorize(ctx_, "srv", "s1", "r1", fake_.BaseURL(), Cfg(), browser.Func(), "",
                                       [&](const std::optional<base::Error>& e) { second.set_value(e); }));
  std::string secondURL = browser.Wait(1);
  ASSERT_FALSE(secondURL.empty());
  // The cancelled flow closes its listener in its own time, so the check polls: up to 200 rounds
  // with 10 ms of sleep, about two seconds plus the probes themselves.
  for (int i = 0; i < 200 && Listening(PortOf(firstURL)); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(Listening(PortOf(firstURL)));
  // Still pending after the first flow has ended: its cleanup must not wipe the entry that now
  // belongs to the second.
  EXPECT_EQ(manager_->GetStatus("s1", "r1").status, "pending");

  auto visit = fake_.Authorize(secondURL);
  EXPECT_EQ(visit.status, 200);
  auto done = second.get_future();
  // The bounded wait makes a lost callback fail the test rather than hang it. The callback
  // receives an empty optional on success and the error otherwise.
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(done.get());
  EXPECT_EQ(firstDone, 0);
  auto st = manager_->GetStatus("s1", "r1");
  EXPECT_EQ(st.status, "authorized");
  EXPECT_TRUE(st.override);
  auto stored = tokens_->Load(ctx_, "s1", "r1");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->second.Scope, "read");
  EXPECT_EQ(stored->second.ClientID, "cid");
  // What the flow stored and what the manager hands out must be the same token; no StartRefreshers
  // was needed to pick it up.
  EXPECT_EQ(stored->first.AccessToken, manager_->GetRefresher("s1", "r1")->Token()->AccessToken);

  // A third flow, cancelled by the shutdown: nothing recorded, nobody told.
  std::atomic<int> thirdDone{0};
  ASSERT_TRUE(manager_->StartAuthorize(ctx_, "srv", "s2", "", fake_.BaseURL(), Cfg(), browser.Func(), "",
                                       [&](const std::optional<base::Error>&) { ++thirdDone; }));
  std::string thirdURL = browser.Wait(2);
  EXPECT_EQ(manager_->GetStatus("s2", "").status, "pending");
  manager_->Shutdown();
  for (int i = 0; i < 200 && Listening(PortOf(thirdURL)); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(Listening(PortOf(thirdURL)));
  // The status is polled separately from the listener, since the two need not change at the same
  // moment.
  for (int i = 0; i < 200 && manager_->GetStatus("s2", "").status == "pending"; ++i) std::this_thread::sleep_for(10ms);
  // A cancelled flow leaves no error behind, so the key falls back to having no token.
  EXPECT_EQ(manager_->GetStatus("s2", "").status, "unauthorized");
  EXPECT_EQ(thirdDone, 0);
}

TEST_F(ManagerTest, FailedFlowIsRecordedAndAnExistingTokenKeepsReporting) {
  Store("s1", "", "held", std::nullopt);
  manager_->StartRefreshers(ctx_, std::nullopt);
  Browser browser;
  std::promise<std::optional<base::Error>> done;
  ASSERT_TRUE(manager_->StartAuthorize(ctx_, "srv", "s1", "", fake_.BaseURL(), Cfg(), browser.Func(), "",
                                       [&](const std::optional<base::Error>& e) { done.set_value(e); }));
  std::string url = browser.Wait(0);
  // While the new flow runs, the held token's refresher answers.
  EXPECT_EQ(manager_->GetStatus("s1", "").status, "authorized");
  // The callback arrives with a state that does not match the one the flow sent, so the flow must
  // reject it before using anything else in it.
  fake_.Authorize(url, FakeAuthServer::Tamper::WrongState);
  auto f = done.get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  auto err = f.get();
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Message(), "oauth: state mismatch in callback");
  // A failed flow does not displace a working token: with a refresher present, its state wins over
  // the flow's error.
  EXPECT_EQ(manager_->GetStatus("s1", "").status, "authorized");
  EXPECT_EQ(manager_->GetRefresher("s1", "")->Token()->AccessToken, "held");

  // Without a token, the failure is what the key reports.
  std::promise<std::optional<base::Error>> done2;
  ASSERT_TRUE(manager_->StartAuthorize(ctx_, "srv", "s9", "", fake_.BaseURL(), Cfg(), browser.Func(), "",
                                       [&](const std::optional<base::Error>& e) { done2.set_value(e); }));
  fake_.Authorize(browser.Wait(1), FakeAuthServer::Tamper::NoCode);
  auto f2 = done2.get_future();
  ASSERT_EQ(f2.wait_for(10s), std::future_status::ready);
  // Asked right after the callback, without polling, so a flow has to record its outcome before it
  // tells the caller about it.
  auto st = manager_->GetStatus("s9", "");
  EXPECT_EQ(st.status, "error");
  ASSERT_TRUE(st.err);
  EXPECT_EQ(st.err->Message(), "oauth: missing code in callback");
}

TEST_F(ManagerTest, Revoke) {
  Store("s1", "", "wide", std::nullopt);
  Store("s1", "r1", "own", std::nullopt);
  manager_->StartRefreshers(ctx_, std::nullopt);
  // Revoking a key without a token succeeds, so callers need not check first.
  ASSERT_TRUE(manager_->Revoke(ctx_, "nothing", ""));
  ASSERT_TRUE(manager_->Revoke(ctx_, "s1", "r1"));
  // Removing the ruleset's own token uncovers the server-wide one at once, with no new
  // StartRefreshers.
  EXPECT_EQ(manager_->GetRefresher("s1", "r1")->Token()->AccessToken, "wide");
  EXPECT_FALSE(tokens_->Load(ctx_, "s1", "r1"));
  auto list = manager_->ListTokens(ctx_);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  // With the server-wide token gone too, neither key has anything left to fall back to.
  ASSERT_TRUE(manager_->Revoke(ctx_, "s1", ""));
  EXPECT_FALSE(manager_->GetRefresher("s1", "r1"));
  EXPECT_EQ(manager_->GetStatus("s1", "").status, "unauthorized");
}

}  // namespace

namespace {

// A browser that signs in at once, recording what it was asked to open.
class SigningBrowser {
 public:
  explicit SigningBrowser(const FakeAuthServer& fake) : fake_(fake) {}
  // The sign-in happens inside the opener call itself, so a flow must already be listening on its
  // redirect port when it calls the opener. As with Browser, the function refers to this object
  // and must not outlive it.
  oauth::OpenBrowserFunc Func() {
    return [this](const std::string& url) {
      {
        // The lock covers the list alone and is released before the sign-in, whose round trips
        // would otherwise keep URLs() waiting.
        std::lock_guard lk(mu_);
        urls_.push_back(url);
      }
      (void)fake_.Authorize(url);
      return base::Ok();
    };
  }
  std::vector<std::string> URLs() {
    std::lock_guard lk(mu_);
    return urls_;
  }

 private:
  const FakeAuthServer& fake_;
  std::mutex mu_;
  std::vector<std::string> urls_;
};

// Without a question mark, find gives npos, and npos + 1 wraps to 0, so the whole string is parsed
// as a query instead of throwing.
std::string ScopeOf(const std::string& url) {
  return http::QueryValues::Parse(url.substr(url.find('?') + 1)).Get("scope");
}

TEST_F(ManagerTest, StepUpSignsInAgainWithTheUnionOfScopesAndTheHeldRefresherTakesTheNewToken) {
  SigningBrowser browser(fake_);
  std::promise<void> first;
  ASSERT_TRUE(manager_->StartAuthorize(ctx_, "srv", "s1", "", fake_.BaseURL(), Cfg(), browser.Func(), "",
                                       [&](const std::optional<base::Error>&) { first.set_value(); }));
  ASSERT_EQ(first.get_future().wait_for(10s), std::future_status::ready);
  // Kept across the step-up, as an open connection would keep it.
  auto held = manager_->GetRefresher("s1", "");
  ASSERT_TRUE(held);
  const std::string before = held->Token()->AccessToken;
  EXPECT_EQ(fake_.TokenScopes(before), std::vector<std::string>{"read"});

  auto [ctx, cancel] = base::WithTimeout(ctx_, 10s);
  // Blocks until the sign-in is finished. The held scope is read and the request is write and
  // read; the union keeps the held scope first and drops the repeat, giving read write.
  ASSERT_TRUE(held->StepUp(ctx, {"write", "read"}));
  auto urls = browser.URLs();
  ASSERT_EQ(urls.size(), 2u);
  EXPECT_EQ(ScopeOf(urls[1]), "read write");
  // The connection that holds the refresher sends the new token; the key keeps one refresher.
  const std::string after = held->Token()->AccessToken;
  EXPECT_NE(after, before);
  EXPECT_EQ(fake_.TokenScopes(after), (std::vector<std::string>{"read", "write"}));
  // Pointer equality: the step-up changes the existing refresher in place, since replacing it
  // would leave its holders with the old token.
  EXPECT_EQ(manager_->GetRefresher("s1", ""), held);
  EXPECT_EQ(held->Scope(), "read write");
  EXPECT_EQ(manager_->GetStatus("s1", "").status, "authorized");
  // The step-up used the client it had: no registration.
  EXPECT_TRUE(fake_.RegistrationBodies().empty());
}

TEST_F(ManagerTest, StepUpOfAStoredTokenUsesTheDefaultOpenerAndEndsWithTheContext) {
  Store("s1", "", "stored", std::nullopt);
  manager_->StartRefreshers(ctx_, std::nullopt);
  auto held = manager_->GetRefresher("s1", "");
  ASSERT_TRUE(held);
  // Without any opener the step-up cannot run.
  auto none = held->StepUp(ctx_, {"write"});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "oauth: step-up: no browser to sign in with");

  // A browser that never comes back: the wait ends with the caller's context.
  Browser silent;
  // Set after the refresher was created and still used by it, so the opener is looked up when a
  // step-up runs and not when the token is loaded.
  manager_->SetBrowserOpener(silent.Func());
  auto [ctx, cancel] = base::WithTimeout(ctx_, 300ms);
  auto timedOut = held->StepUp(ctx, {"write"});
  ASSERT_FALSE(timedOut);
  // The kind tells the caller's deadline apart from a sign-in that failed.
  EXPECT_EQ(timedOut.error().Kind(), base::ErrorKind::DeadlineExceeded);
  EXPECT_EQ(ScopeOf(silent.Wait(0)), "write");
  // An unfinished step-up leaves the old token in use.
  EXPECT_EQ(held->Token()->AccessToken, "stored");
}

}  // namespace

namespace {

TEST_F(ManagerTest, RenewalsOfStoredTokensNameTheServersResource) {
  Store("s1", "", "old", std::chrono::system_clock::now() - 1h, "refresh-s1");
  Store("s2", "", "old2", std::chrono::system_clock::now() - 1h, "refresh-s2");
  std::vector<std::string> asked;
  // An empty answer means that no resource is known; the parameter is then left out of the
  // renewal, not sent empty.
  manager_->SetResourceLookup([&](std::string_view id) -> std::string {
    asked.emplace_back(id);
    return id == "s1" ? "https://mcp.example/mcp" : "";
  });
  manager_->StartRefreshers(ctx_, std::nullopt);
  // Checked before any Token() call: the lookup is made during StartRefreshers, once for each
  // token loaded, so it has to be set before that.
  EXPECT_EQ(asked, (std::vector<std::string>{"s1", "s2"}));
  ASSERT_TRUE(manager_->GetRefresher("s1", "")->Token());
  // back() is the latest request, so each renewal is checked before the next one is triggered.
  EXPECT_EQ(fake_.TokenRequests().back().form["resource"], "https://mcp.example/mcp");
  ASSERT_TRUE(manager_->GetRefresher("s2", "")->Token());
  EXPECT_FALSE(fake_.TokenRequests().back().form.contains("resource"));
}

}  // namespace

namespace {

// Hands out the same token on each call, without expiry or network, so the test below is about
// step-ups alone.
class FixedSource : public oauth::TokenSource {
 public:
  explicit FixedSource(std::string access) : access_(std::move(access)) {}
  base::Result<oauth::Token> Token() override { return oauth::Token{.AccessToken = access_}; }

 private:
  std::string access_;
};

// Concurrent step-ups of one refresher: one sign-in runs; a caller that waited behind a
// successful one takes its token; a caller whose context ends while it waits gives up.
TEST(RefresherStepUpTest, OneSignInAtATime) {
  auto held = std::make_shared<oauth::TokenRefresher>(std::make_shared<FixedSource>("old"), "read");
  // Holds the first sign-in open until the test has lined up the other callers.
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<int> runs{0};
  // Has no lock of its own: only the step-up function writes it, one run at a time, and the test
  // reads it after both threads have their results.
  std::vector<std::vector<std::string>> asked;
  // Captures held by reference; a copy of the shared_ptr would make the refresher own itself and
  // never be freed.
  held->SetStepUp([&](const base::Context&, const std::vector<std::string>& scopes) -> base::Status {
    ++runs;
    asked.push_back(scopes);
    released.wait();
    // Adopt is called while StepUp is still running, so it must not need whatever makes other
    // step-ups wait.
    held->Adopt(oauth::TokenRefresher(std::make_shared<FixedSource>("new"), base::Join(scopes, " ")));
    return base::Ok();
  });
  std::promise<base::Status> first;
  std::jthread a([&] { first.set_value(held->StepUp(base::Context::Background(), {"write"})); });
  while (runs.load() == 0) std::this_thread::sleep_for(1ms);

  auto [shortCtx, cancel] = base::WithTimeout(base::Context::Background(), 100ms);
  // Made while the first caller is blocked in its sign-in, so this one can only wait; its 100 ms
  // run out, and it must return without starting a sign-in.
  auto impatient = held->StepUp(shortCtx, {"write"});
  ASSERT_FALSE(impatient);
  EXPECT_EQ(impatient.error().Kind(), base::ErrorKind::DeadlineExceeded);

  std::promise<base::Status> second;
  std::atomic<bool> calling{false};
  std::jthread b([&] {
    calling = true;
    second.set_value(held->StepUp(base::Context::Background(), {"write"}));
  });
  // The second caller must be inside StepUp (behind the first) before the first succeeds.
  while (!calling.load()) std::this_thread::sleep_for(1ms);
  // The flag says only that the thread is about to call StepUp, and its waiting cannot be observed
  // from outside, hence the pause.
  std::this_thread::sleep_for(100ms);
  release.set_value();
  EXPECT_TRUE(first.get_future().get());
  EXPECT_TRUE(second.get_future().get());
  // Three calls, one sign-in: the first ran it, the second gave up and the third took its result.
  EXPECT_EQ(runs.load(), 1);
  EXPECT_EQ(asked.at(0), (std::vector<std::string>{"read", "write"}));
  EXPECT_EQ(held->Token()->AccessToken, "new");
  EXPECT_EQ(held->Scope(), "read write");
}

}  // namespace
