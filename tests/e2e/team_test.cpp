// Team organisations against the real daemon and the fake team service: the account link, the
// administration proxy and the catalogue copy.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/files.hpp"
#include "base/json.hpp"
#include "daemon.hpp"
#include "db/db.hpp"
#include "db/typed.hpp"
#include "team_fake.hpp"

using namespace corvd::testing;
using namespace std::chrono_literals;
namespace base = corvd::base;
namespace json = boost::json;

namespace {

constexpr const char* kDomain = "team.test";

// A file that can't be opened reads as an empty string, not an error. The wait for the opener's
// record depends on that, because the file doesn't exist until the script first runs.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Text that isn't valid JSON becomes a JSON null, so a comparison with an expected object fails as
// an ordinary mismatch.
json::value Parse(const std::string& text) {
  auto v = base::json::Parse(text);
  return v ? *v : json::value();
}

// Googletest builds a new fixture for each test, so each one starts with its own fake service,
// home directory and daemon, and no membership carries over. Tests drive the daemon over HTTP,
// then check three places: its replies, the requests the fake recorded, and the rows in the
// daemon's database.
class TeamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fake has to be listening before the daemon starts, because its URL goes into the
    // daemon's environment. A fatal failure here keeps the test body from running.
    ASSERT_GT(fake_.Port(), 0) << "fake team service did not start";
    // A stand-in for the desktop's URL opener that records what it was asked to open.
    std::string bin = home_ / "bin";
    ASSERT_TRUE(base::MkdirAll(bin, 0700));
    opened_ = home_ / "opened.txt";
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the script can be run. The script appends its first argument and a newline to opened_.
    std::ofstream(bin + "/xdg-open") << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << opened_ << "'\n";
    // A newly written file has no execute bit. Without this the script could not be run as a
    // command.
    std::filesystem::permissions(bin + "/xdg-open", std::filesystem::perms::owner_all);
    const char* path = std::getenv("PATH");
    // Port 0 lets the system pick a free port, which WaitListening then reports. The script's
    // directory comes first in PATH so that it is found ahead of a real xdg-open, and the rest of
    // PATH stays because the script needs a shell and the usual tools.
    daemon_ = std::make_unique<Daemon>(
        home_.Path(), std::vector<std::string>{"serve", "--port", "0", "--no-browser", "--no-tray"},
        std::vector<std::pair<std::string, std::string>>{{"CORVD_TEAM_SERVICE_URL", fake_.URL()},
                                                         {"CORVD_TEAM_SERVICE_DOMAIN", kDomain},
                                                         {"PATH", bin + ":" + (path ? path : "/usr/bin:/bin")}});
    port_ = daemon_->WaitListening();
    ASSERT_GT(port_, 0) << daemon_->Stderr();
  }

  Reply Api(const std::string& method, const std::string& path, std::string body = {},
            corvd::http::Headers headers = {}) {
    return Call(port_, method, path, std::move(headers), std::move(body));
  }

  // The defaults are written first and extra afterwards, so a claim in extra replaces the default
  // of the same name. The plan "team" and the count of 5 reappear in the subscription test as
  // stored figures.
  std::string JWT(const std::string& role, json::object extra = {}) {
    json::object claims{
        {"role", role}, {"name", "Ada"}, {"email", "ada@example.com"}, {"plan", "team"}, {"member_count", 5}};
    for (auto& m : extra) claims[m.key()] = m.value();
    return fake_.JWT(claims);
  }

  // Links the organisation through the sign-in callback; the JWT it stored.
  std::string SignIn(const std::string& org, const std::string& role) {
    // The token is returned so that tests can compare it with the bearer the fake receives. The
    // status check is an EXPECT because ASSERT macros can't be used in a function that returns a
    // value.
    std::string jwt = JWT(role);
    auto r = Api("POST", "/api/account/callback", base::json::Marshal(json::object{{"org", org}, {"jwt", jwt}}));
    EXPECT_EQ(r.status, 204) << r.body;
    return jwt;
  }

  std::string DbPath() const { return home_.DataDir() + "/corvd.db"; }

  // Opens the daemon's database afresh on each call and reads one value as text, so a count comes
  // back as "0" or "1". A failure is returned as text starting with "open: " or "query: ", which
  // makes the caller's comparison fail and show the reason.
  template <typename... A>
  std::string QueryText(std::string_view sql, const A&... args) {
    auto database = corvd::db::Open(base::Context::Background(), DbPath());
    if (!database) return "open: " + database.error().Message();
    auto out = corvd::db::typed::One<std::string>((*database)->Read(), base::Context::Background(), sql, args...);
    if (!out) return "query: " + out.error().Message();
    return *out;
  }

  // Polls the team catalogue copy until it equals want (background work), up to 10 s.
  json::value WaitCatalog(const std::string& org, const json::array& wantNames) {
    // Names are compared in order as well as content, so callers must list them in the order the
    // route returns them. On timeout the last reply is returned, and the caller's own checks then
    // report what was there.
    json::value got;
    for (int i = 0; i < 100; ++i) {
      got = Parse(Api("GET", "/api/team/" + org + "/catalog").body);
      json::array names;
      if (got.is_array())
        for (auto& e : got.get_array()) names.push_back(e.at("name"));
      if (names == wantNames) return got;
      std::this_thread::sleep_for(100ms);
    }
    return got;
  }

  // Members are destroyed in reverse order, so the daemon goes first, while the fake service and
  // the home directory it uses still exist. Keep daemon_ declared after both.
  FakeTeamService fake_;
  TempHome home_;
  // Path of the file to which the xdg-open script appends the URLs it is given.
  std::string opened_;
  std::unique_ptr<Daemon> daemon_;
  // Stays 0 until SetUp has seen the daemon listening; Api sends its requests to this port.
  int port_ = 0;
};

TEST_F(TeamTest, SignInJoinListStatusAndSignOut) {
  // The organisation is a required query parameter. One that was never linked is not an error but
  // "idle".
  EXPECT_EQ(Api("GET", "/api/account/status").status, 400);
  EXPECT_EQ(Parse(Api("GET", "/api/account/status?org=acme").body), (json::object{{"status", "idle"}}));

  auto connect = Api("POST", "/api/account/connect", R"({"subdomain":"acme"})");
  EXPECT_EQ(connect.status, 202);
  EXPECT_EQ(Parse(connect.body), (json::object{{"status", "pending"}}));
  // The page is told this daemon's own port.
  // The opener runs on its own; wait for what it recorded.
  for (int i = 0; i < 50 && ReadFile(opened_).empty(); ++i) std::this_thread::sleep_for(100ms);
  // The trailing newline comes from the script's printf. An exact match also shows that the opener
  // ran once, since a second run would have appended another line.
  EXPECT_EQ(ReadFile(opened_), fake_.URL() + "/auth?callback=localhost:" + std::to_string(port_) + "\n");
  EXPECT_EQ(Parse(Api("GET", "/api/account/status?org=acme").body), (json::object{{"status", "pending"}}));

  // Drops whatever was recorded earlier, so that the single request expected below can only belong
  // to the callback: the daemon asks the service to verify the token before storing it.
  fake_.ClearRequests();
  std::string jwt = SignIn("acme", "admin");
  auto sent = fake_.Requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].at("path"), "/api/verify-jwt");
  EXPECT_EQ(Parse(std::string(sent[0].at("body").get_string())), (json::object{{"jwt", jwt}}));
  EXPECT_EQ(Parse(Api("GET", "/api/account/status?org=acme").body), (json::object{{"status", "connected"}}));
  EXPECT_EQ(Parse(Api("POST", "/api/account/connect", R"({"subdomain":"acme"})").body),
            (json::object{{"status", "already_connected"}}));

  // A token the service did not sign is refused and not stored.
  std::string forged = JWT("admin");
  // Changes the tenth character of the signature and leaves header and claims intact. A character
  // in the middle is used because the last one of a base64url text can carry unused bits, and
  // changing those might decode to the same bytes. The swap picks 'B' when the character is
  // already 'A', so the token is sure to differ.
  char& c = forged[forged.rfind('.') + 10];
  c = c == 'A' ? 'B' : 'A';
  auto bad = Api("POST", "/api/account/callback", base::json::Marshal(json::object{{"org", "other"}, {"jwt", forged}}));
  EXPECT_EQ(bad.status, 401);
  EXPECT_EQ(bad.body, "JWT signature verification failed\n");

  // Join: claims of the wrong type store their empty values.
  fake_.SetState("invites",
                 json::object{{"inv-1", json::object{{"role", "member"}, {"name", 7}, {"member_count", "9"}}}});
  // The invite gives name as a number and member_count as the string "9", so they come back as ""
  // and 0. The email and plan, which the invite lacks, come back empty in the same way.
  auto join = Api("POST", "/api/account/join", R"({"subdomain":"beta","invite_code":"inv-1"})");
  EXPECT_EQ(join.status, 200) << join.body;
  EXPECT_EQ(Parse(join.body), (json::object{{"subdomain", "beta"},
                                            {"display_name", ""},
                                            {"email", ""},
                                            {"role", "member"},
                                            {"plan", ""},
                                            {"member_count", 0},
                                            {"added_at", ""}}));
  // A refusal by the service becomes a 502 with a JSON error, while faults in the caller's own
  // request are answered in plain text.
  auto rejected = Api("POST", "/api/account/join", R"({"subdomain":"beta","invite_code":"nope"})");
  EXPECT_EQ(rejected.status, 502);
  EXPECT_EQ(Parse(rejected.body), (json::object{{"error", "invite rejected"}}));
  EXPECT_EQ(Api("POST", "/api/account/join", R"({"subdomain":"beta"})").body, "invite_code required\n");
  EXPECT_EQ(Api("POST", "/api/account/join", "").body, "invalid request body\n");

  auto orgs = Parse(Api("GET", "/api/account/orgs").body);
  ASSERT_TRUE(orgs.is_array());
  // Two entries, acme from the callback and beta from the join. An entry for "other" would mean
  // that the forged token had been stored.
  ASSERT_EQ(orgs.get_array().size(), 2u);
  auto& first = orgs.get_array()[0].get_object();
  EXPECT_EQ(first.at("subdomain"), "acme");
  EXPECT_EQ(first.at("display_name"), "Ada");
  EXPECT_EQ(first.at("role"), "admin");
  EXPECT_EQ(first.at("member_count"), 5);
  // The list describes memberships to the local page and must not hand out the token.
  EXPECT_FALSE(first.contains("jwt"));
  EXPECT_EQ(orgs.get_array()[1].at("subdomain"), "beta");

  // The bearer credential is sealed in the store: neither the row nor the files hold it.
  std::string stored = QueryText("SELECT jwt FROM team_tokens WHERE org_subdomain = ?", std::string("acme"));
  EXPECT_TRUE(stored.starts_with("sealed:v1:")) << stored;
  // The signature is the part after the last dot. Searching for it alone also catches a token that
  // was stored or logged in pieces.
  std::string signature = jwt.substr(jwt.rfind('.') + 1);
  // SQLite in WAL mode keeps recent commits in the -wal file until a checkpoint copies them into
  // the main file, so looking at the main file alone could miss a fresh write.
  for (const char* suffix : {"", "-wal"}) {
    EXPECT_EQ(ReadFile(DbPath() + suffix).find(signature), std::string::npos) << suffix;
  }
  EXPECT_EQ(daemon_->Stderr().find(signature), std::string::npos);

  EXPECT_EQ(Api("DELETE", "/api/account/orgs/acme").status, 204);
  // Deleting a membership that doesn't exist also answers 204, so the call can be repeated.
  EXPECT_EQ(Api("DELETE", "/api/account/orgs/never").status, 204);
  EXPECT_EQ(Parse(Api("GET", "/api/account/status?org=acme").body), (json::object{{"status", "idle"}}));
  orgs = Parse(Api("GET", "/api/account/orgs").body);
  ASSERT_EQ(orgs.get_array().size(), 1u);
  EXPECT_EQ(orgs.get_array()[0].at("subdomain"), "beta");
}

TEST_F(TeamTest, SubdomainRuleOnConnectJoinAndCallback) {
  fake_.SetState("invites", json::object{{"inv", json::object{{"role", "member"}}}});
  struct Case {
    std::string subdomain;
    bool valid;
  };
  // The cases sit on both sides of each limit: 1 character fails and 2 pass, 63 pass and 64 fail.
  // A hyphen is allowed inside but not at either end, and capitals are refused. The long names use
  // parentheses because braces would build a two-character string from the number and the letter.
  const std::vector<Case> cases = {
      {"a", false},
      {"-ab", false},
      {"ab-", false},
      {"aB", false},
      {std::string(64, 'a'), false},
      {"ab", true},
      {std::string(63, 'a'), true},
      {"a-1", true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.subdomain);
    // Connect has to come first. Once join or callback has stored the membership, connect answers
    // already_connected instead of starting a sign-in.
    auto connect = Api("POST", "/api/account/connect", base::json::Marshal(json::object{{"subdomain", tc.subdomain}}));
    auto join = Api("POST", "/api/account/join",
                    base::json::Marshal(json::object{{"subdomain", tc.subdomain}, {"invite_code", "inv"}}));
    auto callback = Api("POST", "/api/account/callback",
                        base::json::Marshal(json::object{{"org", tc.subdomain}, {"jwt", JWT("member")}}));
    if (tc.valid) {
      EXPECT_EQ(connect.status, 202) << connect.body;
      EXPECT_EQ(join.status, 200) << join.body;
      EXPECT_EQ(callback.status, 204) << callback.body;
    } else {
      // The three routes must refuse with the same status and text, so a change to the rule in one
      // of them alone shows up here.
      for (const auto* r : {&connect, &join, &callback}) {
        EXPECT_EQ(r->status, 400);
        EXPECT_EQ(r->body, "invalid subdomain\n");
      }
    }
  }
}

TEST_F(TeamTest, TwoPartTokenIsRefusedWithoutAskingTheService) {
  // With the record emptied first, the empty list below proves that the token's shape is checked
  // before the service is contacted. The token has one dot, hence "got 2" in the message.
  fake_.ClearRequests();
  auto r = Api("POST", "/api/account/callback", R"({"org":"acme","jwt":"eyJhbGciOiJFUzI1NiJ9.e30"})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "invalid JWT: invalid JWT: expected 3 parts, got 2\n");
  EXPECT_TRUE(fake_.Requests().empty());
  EXPECT_EQ(QueryText("SELECT COUNT(*) FROM team_tokens"), "0");
}

TEST_F(TeamTest, CallbackAnswersCrossOriginOnlyForTheTeamService) {
  const std::string fakeOrigin = fake_.URL();
  // Two kinds of origin are accepted: the service's own URL, and an https subdomain of the
  // configured domain.
  const std::string orgOrigin = std::string("https://acme.") + kDomain;
  for (const auto& origin : {fakeOrigin, orgOrigin}) {
    SCOPED_TRACE(origin);
    // The preflight a browser sends before a cross-origin JSON post. The reply must name the exact
    // origin, and Vary: Origin keeps a cache from serving it to a different one.
    auto pre = Api("OPTIONS", "/api/account/callback", {}, {{"Origin", origin}, {"Sec-Fetch-Site", "cross-site"}});
    EXPECT_EQ(pre.status, 204);
    EXPECT_EQ(pre.body, "");
    EXPECT_EQ(pre.headers.Get("Access-Control-Allow-Origin"), origin);
    EXPECT_EQ(pre.headers.Get("Vary"), "Origin");
    EXPECT_EQ(pre.headers.Get("Access-Control-Allow-Methods"), "POST, OPTIONS");
    EXPECT_EQ(pre.headers.Get("Access-Control-Allow-Headers"), "Content-Type");
    // A failed post carries them too.
    auto failed = Api("POST", "/api/account/callback", R"({"org":"acme"})", {{"Origin", origin}});
    EXPECT_EQ(failed.status, 400);
    EXPECT_EQ(failed.body, "org and jwt are required\n");
    EXPECT_EQ(failed.headers.Get("Access-Control-Allow-Origin"), origin);
  }
  // Signed in from the service's page.
  auto ok =
      Api("POST", "/api/account/callback", base::json::Marshal(json::object{{"org", "acme"}, {"jwt", JWT("admin")}}),
          {{"Origin", fakeOrigin}, {"Sec-Fetch-Site", "cross-site"}});
  EXPECT_EQ(ok.status, 204) << ok.body;

  // Any other page is refused and nothing is stored or sent.
  fake_.ClearRequests();
  // Each origin breaks a different part of the rule: an unrelated host, a host that merely
  // contains team.test before another ending, http in place of https, and a label that starts with
  // a hyphen. The token sent is properly signed, so the 403 can come from the origin alone.
  for (const std::string origin : {"https://evil.example", "https://acme.team.test.evil.example",
                                   "http://acme.team.test", "https://-x.team.test"}) {
    SCOPED_TRACE(origin);
    auto r = Api("POST", "/api/account/callback",
                 base::json::Marshal(json::object{{"org", "evil"}, {"jwt", JWT("admin")}}), {{"Origin", origin}});
    EXPECT_EQ(r.status, 403);
    EXPECT_FALSE(r.headers.Has("Access-Control-Allow-Origin"));
  }
  EXPECT_TRUE(fake_.Requests().empty());
  // group_concat joins the organisations of all rows, so "acme" by itself means that no "evil" row
  // was added beside it.
  EXPECT_EQ(QueryText("SELECT group_concat(org_subdomain) FROM team_tokens"), "acme");
  // The service's origin reaches no other route.
  EXPECT_EQ(Api("GET", "/api/account/orgs", {}, {{"Origin", fakeOrigin}}).status, 403);
}

TEST_F(TeamTest, LeaveKeepsTheMembershipOnlyWhenTheServiceRefuses) {
  std::string jwt = SignIn("acme", "member");
  // status, body and contentType describe the fake's reply; want and wantError are what the daemon
  // should answer its caller.
  struct Case {
    int status;
    std::string body;
    json::value contentType;
    int want;
    std::string wantError;
  };
  // The three 4xx replies keep the membership and become 409. Their error is the trimmed text, the
  // JSON "error" field, or the whole body when that field is empty. The 503 still ends in 204 and
  // removes the row, so it must stay last: a case after it would have no membership, and nothing
  // would be sent.
  const std::vector<Case> cases = {
      {403, "  not while you own rulesets \n", "text/plain", 409, "not while you own rulesets"},
      {400, R"({"error":"last admin cannot leave"})", "application/json", 409, "last admin cannot leave"},
      {422, R"({"error":""})", "application/json", 409, R"({"error":""})"},
      {503, "down", nullptr, 204, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.status);
    // A canned reply is keyed by method and path as the fake sees them, so this is the service's
    // path and not the daemon's.
    fake_.SetReplies({{"POST /api/account/leave",
                       json::object{{"status", tc.status}, {"body", tc.body}, {"contentType", tc.contentType}}}});
    // Emptied for each case so that exactly one leave request can be expected from this round.
    fake_.ClearRequests();
    auto r = Api("POST", "/api/account/orgs/acme/leave");
    EXPECT_EQ(r.status, tc.want) << r.body;
    auto sent = fake_.Requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].at("headers").at("authorization"), json::value("Bearer " + jwt));
    std::string rows = QueryText("SELECT COUNT(*) FROM team_tokens");
    if (tc.want == 409) {
      EXPECT_EQ(Parse(r.body), (json::object{{"error", tc.wantError}}));
      EXPECT_EQ(rows, "1");
    } else {
      EXPECT_EQ(rows, "0");
    }
  }
  // Without a membership nothing is sent.
  fake_.ClearRequests();
  EXPECT_EQ(Api("POST", "/api/account/orgs/acme/leave").status, 204);
  EXPECT_TRUE(fake_.Requests().empty());
}

TEST_F(TeamTest, SubscriptionFallsBackToTheStoredFigures) {
  // Stores plan "team" and member count 5, the figures the fallback further down has to return.
  SignIn("acme", "member");
  auto live = Api("GET", "/api/account/orgs/acme/subscription");
  EXPECT_EQ(live.status, 200);
  EXPECT_EQ(live.headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(Parse(live.body).at("renewal_date"), "2027-01-01");

  // From here the service answers 500, so the daemon builds the reply itself. The stored count of
  // 5 serves as both seat_count and member_count, and what it doesn't hold is "" or 0.
  fake_.SetReplies({{"GET /api/account/subscription", json::object{{"status", 500}, {"body", "boom"}}}});
  auto local = Parse(Api("GET", "/api/account/orgs/acme/subscription").body);
  EXPECT_EQ(local, (json::object{{"plan", "team"},
                                 {"renewal_date", ""},
                                 {"seat_count", 5},
                                 {"seats_used", 0},
                                 {"billing_url", fake_.URL() + "/billing"},
                                 {"member_count", 5}}));
  // With no stored membership the figures are empty and member_count is left out altogether. The
  // whole object is compared, so a member_count of 0 would fail.
  auto none = Parse(Api("GET", "/api/account/orgs/nobody/subscription").body);
  EXPECT_EQ(none, (json::object{{"plan", ""},
                                {"renewal_date", ""},
                                {"seat_count", 0},
                                {"seats_used", 0},
                                {"billing_url", fake_.URL() + "/billing"}}));
}

TEST_F(TeamTest, ProxyForwardsOnlyWhatItShould) {
  std::string jwt = SignIn("acme", "admin");
  fake_.ClearRequests();
  // The /api/admin/acme prefix becomes /api, while %20 in the path and the query must arrive still
  // encoded. Of the caller's headers the content type goes through; the Authorization is replaced
  // by the stored bearer.
  auto r = Api("PATCH", "/api/admin/acme/members/u%201?x=1&y=%20z", R"({"role":"admin"})",
               {{"Content-Type", "application/merge-patch+json"},
                {"Cookie", "secret=1"},
                {"X-Custom", "no"},
                {"Authorization", "Bearer caller"}});
  EXPECT_EQ(r.status, 200) << r.body;
  auto echo = Parse(r.body);
  EXPECT_EQ(echo.at("method"), "PATCH");
  EXPECT_EQ(echo.at("path"), "/api/members/u%201");
  EXPECT_EQ(echo.at("query"), "x=1&y=%20z");
  EXPECT_EQ(echo.at("authorization"), json::value("Bearer " + jwt));
  EXPECT_EQ(echo.at("content_type"), "application/merge-patch+json");
  EXPECT_EQ(echo.at("body"), R"({"role":"admin"})");
  auto sent = fake_.Requests();
  ASSERT_EQ(sent.size(), 1u);
  const auto& headers = sent[0].at("headers").get_object();
  EXPECT_FALSE(headers.contains("cookie"));
  EXPECT_FALSE(headers.contains("x-custom"));
  EXPECT_FALSE(headers.contains("origin"));

  // A parameter stays one segment: it cannot reach another path of the team API.
  auto escaped = Parse(Api("DELETE", "/api/admin/acme/invites/a%2F..%2F..%2Fmembers").body);
  EXPECT_EQ(escaped.at("path"), "/api/invites/a%2F..%2F..%2Fmembers");
  // The same for encoded dots: decoded, /api/rulesets/../mcps/x would resolve to /api/mcps/x.
  auto dots = Parse(Api("DELETE", "/api/admin/acme/rulesets/%2E%2E/mcps/x").body);
  EXPECT_EQ(dots.at("path"), "/api/rulesets/%2E%2E/mcps/x");
  // The member route goes to the service's my-audit, whereas the administrator's audit route goes
  // to /api/audit.
  EXPECT_EQ(Parse(Api("GET", "/api/member/acme/audit").body).at("path"), "/api/my-audit");

  // The service's status, body and content type come back as they are.
  fake_.SetReplies(
      {{"GET /api/invites", json::object{{"status", 418}, {"body", "teapot"}, {"contentType", nullptr}}},
       {"GET /api/audit", json::object{{"status", 404}, {"body", "<b>gone</b>"}, {"contentType", "text/html"}}}});
  // This canned reply has a null contentType, and the daemon's answer is then labelled
  // application/json. The next one names text/html and keeps it.
  auto teapot = Api("GET", "/api/admin/acme/invites");
  EXPECT_EQ(teapot.status, 418);
  EXPECT_EQ(teapot.body, "teapot");
  EXPECT_EQ(teapot.headers.Get("Content-Type"), "application/json");
  auto gone = Api("GET", "/api/admin/acme/audit");
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.body, "<b>gone</b>");
  EXPECT_EQ(gone.headers.Get("Content-Type"), "text/html");
}

// A tool decision on a server the organisation audits goes to the team service with the
// member's bearer opened from the vault, as every other team request sends it.
TEST_F(TeamTest, TheIntegrityPushSendsTheOpenedBearer) {
  const std::string jwt = SignIn("acme", "member");
  EXPECT_TRUE(QueryText("SELECT jwt FROM team_tokens WHERE org_subdomain = 'acme'").starts_with("sealed:"));
  // Any 2xx status will do, because this call only prepares the server.
  ASSERT_EQ(Api("POST", "/api/servers", R"({"name":"audited","command":"x"})").status / 100, 2);
  // The daemon chooses the id, so it is read back from the table for the updates and the approve
  // path.
  const std::string id = QueryText("SELECT id FROM servers WHERE name = 'audited'");
  {
    auto database = corvd::db::Open(base::Context::Background(), DbPath());
    ASSERT_TRUE(database);
    auto& w = (*database)->Write();
    const auto bg = base::Context::Background();
    // Ties the server to acme and marks it audited, written straight into the database while the
    // daemon is running. The enclosing block drops the test's own handle before the daemon is
    // called again.
    ASSERT_TRUE(corvd::db::typed::Exec(w, bg,
                                       "UPDATE servers SET routing_mode = 'audited', org_subdomain = 'acme' "
                                       "WHERE id = ?",
                                       id));
    // Approving needs a recorded tool. It starts as "changed", so the "approved" in the push can't
    // be a leftover of this row.
    ASSERT_TRUE(corvd::db::typed::Exec(w, bg,
                                       "INSERT INTO tool_integrity (id, server_id, tool_name, hash, status) "
                                       "VALUES ('ti-1', ?, 'echo', 'h1', 'changed')",
                                       id));
  }
  fake_.ClearRequests();
  ASSERT_EQ(Api("POST", "/api/servers/" + id + "/tool-integrity/echo/approve").status, 204);
  json::object push;
  // Picks the push out by its path, since other requests may be recorded too. The list is read
  // once without polling, so the push has to reach the fake before the approve call answers.
  for (const auto& r : fake_.Requests())
    if (r.at("path") == "/api/team/tool-integrity") push = r.get_object();
  ASSERT_FALSE(push.empty()) << json::value(fake_.Requests());
  EXPECT_EQ(push.at("method"), "PUT");
  EXPECT_EQ(push.at("headers").at("authorization"), json::value("Bearer " + jwt));
  auto body = Parse(std::string(push.at("body").get_string()));
  EXPECT_EQ(body.at("status"), "approved");
  EXPECT_EQ(body.at("tool_name"), "echo");
}

TEST_F(TeamTest, ProxyRefusals) {
  SignIn("acme", "member");
  // Without a membership there is no bearer to send, so the proxy answers 401 itself. The body is
  // compared as raw text because its final newline is part of the reply.
  auto notConnected = Api("GET", "/api/admin/nobody/members");
  EXPECT_EQ(notConnected.status, 401);
  EXPECT_EQ(notConnected.body, "{\"error\":\"not_connected\"}\n");
  EXPECT_EQ(notConnected.headers.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(Api("GET", "/api/member/nobody/audit").status, 401);

  fake_.ClearRequests();
  // These routes need more than the "member" role stored at sign-in. The daemon decides from that
  // stored role, and the empty request list afterwards shows that it doesn't ask the service.
  for (const auto& [method, path] :
       std::vector<std::pair<std::string, std::string>>{{"GET", "/api/admin/acme/members"},
                                                        {"PATCH", "/api/admin/acme/rulesets/r1/proposals/p1"},
                                                        {"POST", "/api/admin/acme/catalog"},
                                                        {"GET", "/api/admin/acme/settings"},
                                                        {"PATCH", "/api/admin/acme/settings"}}) {
    SCOPED_TRACE(method + " " + path);
    auto r = Api(method, path, "{}");
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body, "{\"error\":\"forbidden\"}\n");
  }
  EXPECT_TRUE(fake_.Requests().empty());
  // A member may propose and read their own audit.
  EXPECT_EQ(Api("POST", "/api/admin/acme/rulesets/r1/proposals", "{}").status, 200);
  EXPECT_EQ(Api("GET", "/api/member/acme/audit").status, 200);

  // Must stay at the end: the fake is gone after this, so a proxied call can no longer succeed.
  fake_.Stop();
  auto unreachable = Api("GET", "/api/member/acme/audit");
  EXPECT_EQ(unreachable.status, 502);
  EXPECT_EQ(unreachable.body, "{\"error\":\"worker_unreachable\"}\n");
}

TEST_F(TeamTest, SettingsReadAndMerge) {
  SignIn("acme", "admin");
  // Fetches the settings anew on each call, so the last check sees what was kept and not what a
  // PATCH replied.
  auto settings = [&] { return Parse(Api("GET", "/api/admin/acme/settings").body); };
  EXPECT_EQ(settings(), (json::object{{"whitelist_enforcement", false}, {"ruleset_override_policy", "permissive"}}));
  auto patched = Api("PATCH", "/api/admin/acme/settings", R"({"ruleset_override_policy":"strict"})");
  EXPECT_EQ(Parse(patched.body),
            (json::object{{"whitelist_enforcement", false}, {"ruleset_override_policy", "strict"}}));
  // Sends just the other field. "strict" from the previous PATCH must survive, which shows that
  // absent fields keep their stored value.
  patched = Api("PATCH", "/api/admin/acme/settings", R"({"whitelist_enforcement":true})");
  EXPECT_EQ(Parse(patched.body),
            (json::object{{"whitelist_enforcement", true}, {"ruleset_override_policy", "strict"}}));
  EXPECT_EQ(settings(), (json::object{{"whitelist_enforcement", true}, {"ruleset_override_policy", "strict"}}));
  // A missing body is an error, unlike "{}", which is accepted as a change of nothing.
  auto empty = Api("PATCH", "/api/admin/acme/settings");
  EXPECT_EQ(empty.status, 400);
  EXPECT_EQ(empty.body, "invalid body\n");
  // SQLite's || joins the two columns as text: true is stored as 1, and with "strict" that gives
  // "1strict".
  EXPECT_EQ(QueryText("SELECT whitelist_enforcement || ruleset_override_policy FROM team_tokens"), "1strict");
}

TEST_F(TeamTest, ClearTokenOfAnOlderStoreIsReadAndSealedAtItsNextWrite) {
  std::string jwt = JWT("admin");
  {
    auto database = corvd::db::Open(base::Context::Background(), DbPath());
    ASSERT_TRUE(database);
    // Writes the token unsealed, directly into the table, because signing in through the daemon
    // would already seal it.
    auto r = (*database)->Write().ExecContext(
        base::Context::Background(),
        "INSERT INTO team_tokens (org_subdomain, jwt, role, plan, member_count, display_name, email, "
        "whitelist_enforcement, ruleset_override_policy) VALUES ('acme', ?, 'admin', '', 0, '', '', 0, 'permissive')",
        jwt);
    ASSERT_TRUE(r) << r.error().Message();
  }
  // The fake echoes the request it got, so this shows that the clear token was read from the row
  // and sent as it is.
  EXPECT_EQ(Parse(Api("GET", "/api/admin/acme/members").body).at("authorization"), json::value("Bearer " + jwt));
  // An empty object alters no setting but still writes the row, and that write is what seals the
  // token.
  EXPECT_EQ(Api("PATCH", "/api/admin/acme/settings", "{}").status, 200);
  EXPECT_TRUE(QueryText("SELECT jwt FROM team_tokens").starts_with("sealed:v1:"));
  // The same request again, now from the sealed row, must give the service the identical bearer.
  EXPECT_EQ(Parse(Api("GET", "/api/admin/acme/members").body).at("authorization"), json::value("Bearer " + jwt));
}

TEST_F(TeamTest, CatalogueCopyFollowsAddsAndDeletes) {
  SignIn("acme", "admin");
  EXPECT_EQ(Parse(Api("GET", "/api/team/acme/catalog").body), json::array{});

  // Refused by the service: nothing is cached.
  fake_.SetReplies({{"POST /api/catalog", json::object{{"status", 409}, {"body", R"({"error":"exists"})"}}}});
  EXPECT_EQ(Api("POST", "/api/admin/acme/catalog", R"({"name":"refused"})").status, 409);
  // Canned replies stay in force until cleared, so without this the next add would get the 409 as
  // well.
  fake_.ClearReplies();
  auto added = Api("POST", "/api/admin/acme/catalog", R"({"name":"files"})");
  EXPECT_EQ(added.status, 201);
  // The copy is filled after the add has been answered, hence the wait. An exact match on
  // ["files"] also shows that "refused" was not cached.
  auto copy = WaitCatalog("acme", json::array{"files"});
  ASSERT_EQ(copy.get_array().size(), 1u);
  const auto& row = copy.get_array()[0].get_object();
  // Only a name was posted: server_id falls back to that name, and the transport and OAuth type
  // take their defaults.
  EXPECT_EQ(row.at("server_id"), "files");
  EXPECT_EQ(row.at("org_subdomain"), "acme");
  EXPECT_EQ(row.at("transport"), "stdio");
  EXPECT_EQ(row.at("oauth_type"), "none");
  EXPECT_EQ(row.at("version"), 0);
  EXPECT_EQ(row.at("id").get_string().size(), 36u);

  // An OAuth type the store does not know: accepted by the service, refused by the copy.
  EXPECT_EQ(Api("POST", "/api/admin/acme/catalog", R"({"name":"odd","oauth_type":"weird"})").status, 201);
  // The caller already has its 201, so the log line is where the failed copy shows. Waiting for it
  // also makes sure that the background attempt is over before the test goes on.
  EXPECT_TRUE(daemon_->WaitFor("[catalog-cache] failed to upsert after admin add"));

  // Not JSON: forwarded, and the service refuses it; nothing cached either way.
  EXPECT_EQ(Api("POST", "/api/admin/acme/catalog", "not json").status, 400);

  // Another administrator's changes arrive with the refresh after a delete.
  Api("POST", "/api/admin/acme/catalog", R"({"name":"web","server_id":"web-1","transport":"http"})");
  // Waits until "web" has been copied before the fake's list is changed, so that this add's
  // background work can't mix with the refresh under test.
  WaitCatalog("acme", json::array{"files", "web"});
  // Starts from the list the service holds by now and adds "db" behind the daemon's back, as a
  // second administrator would.
  json::array list = fake_.State("catalog").get_array();
  list.push_back(json::object{{"name", "db"}, {"server_id", "db-1"}, {"oauth_type", "service"}});
  // "odd" stays refused on the refresh too.
  fake_.SetState("catalog", list);
  EXPECT_EQ(Api("DELETE", "/api/admin/acme/catalog/files").status, 204);
  // "db" was appended last in the service's list but is expected first, so the copy is returned in
  // name order. "files" is gone and "web" keeps the server_id and transport it was added with.
  copy = WaitCatalog("acme", json::array{"db", "web"});
  ASSERT_EQ(copy.get_array().size(), 2u);
  EXPECT_EQ(copy.get_array()[0].at("oauth_type"), "service");
  EXPECT_EQ(copy.get_array()[1].at("server_id"), "web-1");
  EXPECT_EQ(copy.get_array()[1].at("transport"), "http");
  // The copy is kept per organisation: acme's rows must not show up under another name, and an
  // unknown one gives an empty list.
  EXPECT_EQ(Parse(Api("GET", "/api/team/other/catalog").body), json::array{});
}

}  // namespace
