// Sign-ins in progress live in memory: a consent page and a provider round trip stay good for
// a while, each is good once, and their number is bounded. A code or refresh token that the store
// could not spend stays good.
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "base/encoding.hpp"
#include "base/json.hpp"
#include "db/queries_guard_oauth.hpp"
#include "guard/oauth_server.hpp"
#include "guard/zaza_keys.hpp"
#include "http/response_writer.hpp"
#include "support/file_size_limit.hpp"
#include "support/store.hpp"

namespace corvd::testing {
namespace {

namespace json = boost::json;

// Calls the sign-in server's handlers directly and records their responses, with a real store and
// engine behind them. SetUp builds the engine, gives it signing keys and registers client "c";
// each test must then call Make before its first request, since Serve dereferences oauth_. The
// tests of pending sign-ins go through Page and Allow and wait out a short lifetime. The token
// tests put a code or refresh token straight into the store, make a write fail during the
// exchange, and repeat the same form to see whether the credential survived.
class OAuthPending : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    guard::GuardConfig cfg;
    cfg.UpstreamURL = "http://127.0.0.1:9/mcp";
    cfg.ReqPerMin = 100;
    cfg.Burst = 10;
    cfg.DataDir = dir_.string();  // the engine's audit spill lands here
    auto e = guard::GuardEngine::New(
        db_->Write(), [](auto, auto, const auto&) {}, cfg);
    ASSERT_TRUE(e) << e.error().Message();
    engine_ = std::move(*e);
    auto keys = guard::ZAZAKeyStore::New((dir_ / "guard-signing.pem").string());
    ASSERT_TRUE(keys) << keys.error().Message();
    engine_->SetKeyStore(std::move(*keys));
    // Page and the token forms send this same redirect URI percent-encoded, so a change here has
    // to be made there too.
    Exec("INSERT INTO guard_clients (client_id, redirect_uris) VALUES ('c', '[\"http://127.0.0.1:5/cb\"]')");
  }
  // Teardown runs against the order of construction: the server was built on the engine, and the
  // engine on the store that the base fixture takes down.
  void TearDown() override {
    oauth_.reset();
    engine_.reset();
    StoreTest::TearDown();
  }
  // Lifetime and bound are parameters so that one test can wait out a one-second expiry or fill
  // two places, while the token tests take 60 seconds and never meet either limit.
  void Make(std::chrono::seconds lifetime, std::size_t max) {
    guard::OAuthOptions o;
    o.publicBaseURL = "http://localhost:8766";
    o.githubClientID = "gh";
    o.githubClientSecret = "s";
    o.pendingLifetime = lifetime;
    o.maxPending = max;
    oauth_ = std::make_unique<guard::OAuthAS>(*engine_, nullptr, o);
  }
  // The handler is chosen by member pointer and no routing happens, so the path in the target does
  // not select it. A cookie header is set only when a cookie is given.
  http::ResponseRecorder Serve(void (guard::OAuthAS::*fn)(http::ResponseWriter&, http::Request&),
                               const std::string& method, const std::string& target, std::string body = {},
                               const std::string& cookie = {}) {
    http::ResponseRecorder w;
    auto req = http::NewRequest(method, target, std::move(body));
    if (!cookie.empty()) req->headers.Set("Cookie", cookie);
    ((*oauth_).*fn)(w, *req);
    return w;
  }
  // The consent page: its token and cookie.
  std::pair<std::string, std::string> Page() {
    auto w = Serve(&guard::OAuthAS::Authorize, "GET",
                   "/authorize?client_id=c&redirect_uri=http%3A%2F%2F127.0.0.1%3A5%2Fcb&code_challenge=x&"
                   "code_challenge_method=S256");
    std::smatch m;
    // The search result is not checked here: without a match m stays empty and the token returned
    // is empty, which is how callers tell that no page was issued.
    std::regex_search(w.body, m, std::regex("name=\"consent_token\" value=\"([^\"]+)\""));
    std::string cookie(w.headers.Get("Set-Cookie"));
    // Only the name=value pair goes back to a server, so the attributes are cut off: "k=v; Path=/"
    // becomes "k=v".
    return {m.size() > 1 ? std::string(m[1]) : "", cookie.substr(0, cookie.find(';'))};
  }
  // The form token and the cookie have to come from the same Page call, hence the pair.
  http::ResponseRecorder Allow(const std::pair<std::string, std::string>& page) {
    return Serve(&guard::OAuthAS::Consent, "POST", "/authorize/consent",
                 "consent_token=" + page.first + "&decision=allow", page.second);
  }
  // A body that is not a JSON object is returned whole, so a failed comparison shows what was
  // really answered.
  static std::string Error(const http::ResponseRecorder& w) {
    auto v = base::json::Parse(w.body);
    return v && v->is_object() ? std::string(v->at("error_description").as_string()) : w.body;
  }

  std::unique_ptr<guard::GuardEngine> engine_;
  std::unique_ptr<guard::OAuthAS> oauth_;
};

TEST_F(OAuthPending, ExpiredConsentAndStateAreRefused) {
  Make(std::chrono::seconds(1), 100);
  // One page is left unanswered and a second is allowed, so a single sleep ages both a consent and
  // a provider state.
  auto stale = Page();
  auto started = Allow(Page());
  ASSERT_EQ(started.status, 302) << started.body;
  std::string location(started.headers.Get("Location"));
  // Skips the six characters of "state=" and takes the rest of the URL, which needs state to be
  // its last parameter.
  std::string state = location.substr(location.find("state=") + 6);
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  auto late = Allow(stale);
  EXPECT_EQ(late.status, 400);
  EXPECT_EQ(Error(late), "invalid or expired consent");
  // Asked twice, because the first refusal must not change the answer to the second.
  for (int i = 0; i < 2; ++i) {
    auto cb = Serve(&guard::OAuthAS::GitHubCallback, "GET", "/oauth/github/callback?code=x&state=" + state);
    EXPECT_EQ(cb.status, 400);
    EXPECT_EQ(Error(cb), "invalid or expired state");
  }
}

TEST_F(OAuthPending, TooManyInProgressAnswers503UntilTheyExpire) {
  Make(std::chrono::seconds(1), 2);
  // A page takes up a place as soon as it is shown: these two are never answered, yet they fill
  // the bound of 2.
  auto a = Page(), b = Page();
  EXPECT_FALSE(a.first.empty());
  EXPECT_FALSE(b.first.empty());
  // Calls Authorize itself because Page drops the status and body that are checked here.
  auto third = Serve(&guard::OAuthAS::Authorize, "GET",
                     "/authorize?client_id=c&redirect_uri=http%3A%2F%2F127.0.0.1%3A5%2Fcb&code_challenge=x&"
                     "code_challenge_method=S256");
  EXPECT_EQ(third.status, 503);
  EXPECT_EQ(base::json::Parse(third.body)->at("error").as_string(), "temporarily_unavailable");
  // Expired ones are swept to make room.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  EXPECT_FALSE(Page().first.empty());
}

// A store that cannot be written refuses to spend a one-time code or retire a refresh token: the
// exchange answers server_error, not tokens, and the code and the token stay good for the retry.
TEST_F(OAuthPending, ACodeOrRefreshTokenTheStoreCouldNotSpendStaysGood) {
  Make(std::chrono::seconds(60), 100);
  const std::string verifier = "verifier-0123456789-0123456789-0123456789";
  // The S256 form of PKCE: the stored challenge is the unpadded base64url SHA-256 of the verifier,
  // which the exchange presents in plain.
  const std::string challenge = base::Base64URLEncode(base::BytesView(base::Sha256(verifier)));
  db::GuardOAuthQueries q(db_->Write());
  ASSERT_TRUE(q.InsertAuthCode(ctx_, "code", "c", "http://127.0.0.1:5/cb", challenge, "sub", "a@example.com",
                               db::NullString::Null(), "2099-01-01T00:00:00Z", "iss", ""));
  // The store holds the token's hash, while the form below sends the plain "refresh".
  ASSERT_TRUE(q.InsertRefreshToken(ctx_, base::Sha256Hex("refresh"), "c", "sub", "a@example.com",
                                   "2099-01-01T00:00:00Z", "iss", ""));
  // refusal is the description expected while the store cannot write, spent the one expected when
  // the form is replayed after success.
  struct Exchange {
    std::string form, refusal, spent;
  };
  const std::vector<Exchange> exchanges = {
      {"grant_type=authorization_code&code=code&code_verifier=" + verifier +
           "&client_id=c&redirect_uri=http%3A%2F%2F127.0.0.1%3A5%2Fcb",
       "code redemption failed", "invalid or expired code"},
      {"grant_type=refresh_token&refresh_token=refresh&client_id=c", "refresh token rotation failed",
       "token expired or not found"},
  };
  for (const auto& e : exchanges) {
    SCOPED_TRACE(e.form);
    {
      FileSizeLimit limit(1);
      ASSERT_TRUE(limit.Ok());
      auto refused = Serve(&guard::OAuthAS::Token, "POST", "/token", e.form);
      // Lifted once the answer is recorded, so the retry below can write to the store again.
      limit.Lift();
      EXPECT_EQ(refused.status, 500) << refused.body;
      EXPECT_EQ(Error(refused), e.refusal);
    }
    // The retry is answered with tokens and spends the code or token: a replay is refused.
    auto retried = Serve(&guard::OAuthAS::Token, "POST", "/token", e.form);
    EXPECT_EQ(retried.status, 200) << retried.body;
    auto replay = Serve(&guard::OAuthAS::Token, "POST", "/token", e.form);
    EXPECT_EQ(replay.status, 400);
    EXPECT_EQ(Error(replay), e.spent);
  }
}

// A refresh retires the presented token only together with storing its successor: a store that
// refuses the new token leaves the old one good, and once it is stored the old one is spent.
TEST_F(OAuthPending, ARefreshWhoseNewTokenIsNotStoredLeavesTheOldOneGood) {
  Make(std::chrono::seconds(60), 100);
  db::GuardOAuthQueries q(db_->Write());
  ASSERT_TRUE(q.InsertRefreshToken(ctx_, base::Sha256Hex("old"), "c", "sub", "a@example.com", "2099-01-01T00:00:00Z",
                                   "iss", ""));
  const std::string form = "grant_type=refresh_token&refresh_token=old&client_id=c";
  // The trigger aborts inserts alone, so deleting the old token would still succeed by itself.
  // That makes the count of 1 below meaningful: the old row survives only if retiring it depends
  // on the insert.
  Exec(
      "CREATE TRIGGER refuse_refresh BEFORE INSERT ON guard_refresh_tokens BEGIN SELECT RAISE(ABORT, 'disk full'); "
      "END");
  auto refused = Serve(&guard::OAuthAS::Token, "POST", "/token", form);
  EXPECT_EQ(refused.status, 500) << refused.body;
  EXPECT_EQ(Error(refused), "refresh token issuance failed");
  EXPECT_EQ(refused.body.find("access_token"), std::string::npos) << refused.body;
  EXPECT_EQ(Int("SELECT COUNT(*) FROM guard_refresh_tokens WHERE token_hash = ?", base::Sha256Hex("old")), 1);

  Exec("DROP TRIGGER refuse_refresh");
  auto renewed = Serve(&guard::OAuthAS::Token, "POST", "/token", form);
  ASSERT_EQ(renewed.status, 200) << renewed.body;
  auto tokens = base::json::Parse(renewed.body);
  ASSERT_TRUE(tokens && tokens->is_object()) << renewed.body;
  const std::string next(tokens->at("refresh_token").as_string());
  EXPECT_FALSE(std::string(tokens->at("access_token").as_string()).empty());
  EXPECT_EQ(Int("SELECT COUNT(*) FROM guard_refresh_tokens WHERE token_hash = ?", base::Sha256Hex("old")), 0);

  auto replay = Serve(&guard::OAuthAS::Token, "POST", "/token", form);
  EXPECT_EQ(replay.status, 400);
  EXPECT_EQ(Error(replay), "token expired or not found");
  // The successor must work in its own right, which shows that the token handed out is the one
  // that was stored.
  auto following = Serve(&guard::OAuthAS::Token, "POST", "/token",
                         "grant_type=refresh_token&refresh_token=" + next + "&client_id=c");
  EXPECT_EQ(following.status, 200) << following.body;
}

}  // namespace
}  // namespace corvd::testing
