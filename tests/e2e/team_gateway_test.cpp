// The team side of the gateway in the real daemon: ruleset and catalogue synchronisation and
// identity assertions on requests to an organisation's MCP upstream, capability tokens and
// receipts of shim sessions, and the team version policy. The hosted team service and the
// team's MCP upstream are fakes on 127.0.0.1.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>
#include <set>
#include <thread>

#include "base/encoding.hpp"
#include "base/json.hpp"
#include "daemon.hpp"
#include "db/db.hpp"
#include "db/queries_servers.hpp"
#include "db/typed.hpp"
#include "migrate/migrate.hpp"
#include "peers.hpp"
#include "team/zaza_tokens.hpp"
#include "team_fake.hpp"

using namespace corvd;
using namespace std::chrono_literals;
using corvd::testing::Call;
using corvd::testing::Daemon;
using corvd::testing::TempHome;
using mcp::testing::Child;
namespace json = boost::json;

namespace {

std::string Fixture(const std::string& rel) {
  return mcp::testing::SourceDir() + "/tests/fixtures/" + rel;
}

// Text that does not parse becomes a JSON null, so callers test the shape (is_object, is_array)
// before they read from it.
json::value Parse(const std::string& text) {
  auto v = base::json::Parse(text);
  return v ? *v : json::value();
}

// A value that is not an object, a missing key and a member that is not a string all give "". The
// tests use this to check that a header is absent: comparing with "" covers both a missing and an
// empty one.
std::string Str(const json::value& v, std::string_view key) {
  if (!v.is_object()) return {};
  const auto* m = v.get_object().if_contains(key);
  return m && m->is_string() ? std::string(m->get_string()) : std::string();
}

// A node fake that prints its port first.
struct Fake {
  std::unique_ptr<Child> child;
  int port = 0;
  // Failures are reported with EXPECT because gtest's fatal assertions cannot be used in a
  // constructor. The port then stays 0, and SetUp's check of it stops the test.
  explicit Fake(const std::string& script) {
    auto c = Child::Start({"node", script});
    EXPECT_TRUE(c) << (c ? "" : c.error().Message());
    if (!c) return;
    child = std::move(*c);
    if (auto line = child->NextLine(20s)) port = std::atoi(line->c_str());
  }
  corvd::testing::Reply Do(const std::string& method, const std::string& path, std::string body = {}) {
    return Call(port, method, path, {}, std::move(body));
  }
  // An answer that is not a JSON array counts as an empty log, so callers assert that it is not
  // empty before they take its front.
  json::array Requests() {
    auto v = Parse(Do("GET", "/_fake/requests").body);
    return v.is_array() ? v.get_array() : json::array();
  }
};

// Gives a test a migrated store, a fake team service and a fake MCP upstream, but no daemon: a
// test first writes its rows and sets the fakes' state, then calls Start. After that it talks to
// the daemon over HTTP and checks the outcome in three places: the store, the fakes' request logs
// and the daemon's error output.
class TeamGatewayE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = mcp::testing::PeersMissing(); !why.empty()) GTEST_SKIP() << why;
    ASSERT_GT(service_.Port(), 0);
    ASSERT_GT(upstream_.port, 0);
    // The data folder and the store are made here, before any daemon has run, so that rows can be
    // in place when it first reads them.
    std::filesystem::create_directories(home_.DataDir());
    ::chmod(home_.DataDir().c_str(), 0700);
    auto d = db::Open(base::Context::Background(), home_.DataDir() + "/corvd.db");
    ASSERT_TRUE(d) << d.error().Message();
    store_ = std::move(*d);
    // Exec and AddTeamServer need the tables at once, and no daemon has created them yet.
    ASSERT_TRUE(migrate::RunMigrations(store_->Write()));
  }
  // gtest calls this even when SetUp skipped or failed, and a test may end before Start, so there
  // may be no daemon to stop.
  void TearDown() override {
    if (daemon_) {
      daemon_->Signal(SIGTERM);
      daemon_->WaitExit(30s);
    }
  }

  // The fatal assertion leaves this helper alone: the test is marked as failed, but its body runs
  // on.
  void Exec(const std::string& sql) {
    auto st = db::typed::Exec(store_->Write(), base::Context::Background(), sql);
    ASSERT_TRUE(st) << sql << ": " << st.error().Message();
  }
  // Reads one value as text, so counts are compared as "1" or "2". A failed query or a missing row
  // gives "", which lets WaitUntil poll for a row that is not there yet.
  std::string Text(const std::string& sql) {
    auto v = db::typed::One<std::string>(store_->Read(), base::Context::Background(), sql);
    return v ? *v : std::string();
  }
  // A remote server row of the organisation "acme" on the fake upstream, reached through host.
  void AddTeamServer(const std::string& id, const std::string& host) {
    // The host is the caller's choice while the port is the fake's, so two rows can reach the same
    // upstream under different names, and the Host header in its log tells them apart.
    auto st =
        db::ServerQueries(store_->Write())
            .InsertServer(base::Context::Background(),
                          {.id = id,
                           .name = id,
                           .client = "e2e",
                           .config_path = "",
                           .transport = "http",
                           .url = db::NullString::Of("http://" + host + ":" + std::to_string(upstream_.port) + "/mcp"),
                           .conn_status = "unknown",
                           .route_status = "direct"});
    ASSERT_TRUE(st) << st.error().Message();
    // The insert above does not set the organisation, so a second statement does. This must happen
    // before Start for the daemon to see a team server from its first read.
    Exec("UPDATE servers SET org_subdomain = 'acme' WHERE id = '" + id + "'");
  }
  void AddMembership() {
    // The same bearer text is expected later in the Authorization headers and as the parent token
    // of a delegation.
    Exec("INSERT INTO team_tokens (org_subdomain, jwt, email) VALUES ('acme', 'member-bearer', 'me@acme.test')");
  }
  void Start(const std::vector<std::string>& mounted) {
    // Port 0 lets the system choose a free port, which WaitListening returns. The environment
    // variable sends the daemon's team calls to the fake service.
    daemon_ = std::make_unique<Daemon>(
        home_.Path(), std::vector<std::string>{"serve", "--port", "0", "--no-browser", "--no-tray"},
        std::vector<std::pair<std::string, std::string>>{{"CORVD_TEAM_SERVICE_URL", service_.URL()}});
    port_ = daemon_->WaitListening();
    ASSERT_GT(port_, 0) << daemon_->Stderr();
    // The space after the id ends the match, so "team" is not taken as mounted because of a line
    // about "team0".
    for (const auto& id : mounted)
      ASSERT_TRUE(daemon_->WaitFor("gateway: mounted /mcp/" + id + " ", 60s)) << daemon_->Stderr();
  }
  bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
      if (done()) return true;
      std::this_thread::sleep_for(20ms);
    }
    // One last look after the deadline counts a condition that came true during the final sleep,
    // and gives even a zero limit one check.
    return done();
  }

  // One message of a shim session on the agent endpoint.
  json::value Agent(const std::string& server, const std::string& session, const std::string& pwd,
                    const json::object& msg, const std::string& depth = "") {
    // The session id and the working folder travel as headers with each message. An empty depth
    // sends no depth header, which is how an ordinary session differs here from a sub-agent's.
    http::Headers h;
    h.Set("Content-Type", "application/json");
    h.Set("X-CORVD-Session", session);
    h.Set("X-CORVD-PWD", pwd);
    if (!depth.empty()) h.Set("X-CORVD-Agent-Depth", depth);
    auto r = Call(port_, "POST", "/agent/" + server, h, base::json::Marshal(msg));
    // Refusals also arrive with status 200, as a JSON-RPC error in the body, so tests look for
    // "error" or "result" in the returned value.
    EXPECT_EQ(r.status, 200) << r.body;
    return Parse(r.body);
  }
  json::value Initialize(const std::string& server, const std::string& session, const std::string& pwd,
                         const std::string& depth = "") {
    return Agent(server, session, pwd,
                 {{"jsonrpc", "2.0"},
                  {"id", 1},
                  {"method", "initialize"},
                  {"params",
                   {{"protocolVersion", "2025-06-18"},
                    {"capabilities", json::object()},
                    {"clientInfo", {{"name", "e2e"}, {"version", "1"}}}}}},
                 depth);
  }
  // An answer without a result gives an empty set, so a refused listing shows up as a failed
  // comparison. The order of the tools does not matter. Tests initialize the session first.
  std::set<std::string> ToolNames(const std::string& server, const std::string& session, const std::string& pwd) {
    auto r = Agent(server, session, pwd, {{"jsonrpc", "2.0"}, {"id", 2}, {"method", "tools/list"}});
    std::set<std::string> names;
    if (const auto* res = r.is_object() ? r.get_object().if_contains("result") : nullptr)
      for (const auto& t : res->at("tools").as_array()) names.insert(std::string(t.at("name").as_string()));
    return names;
  }
  json::value CallTool(const std::string& server, const std::string& session, const std::string& pwd,
                       const std::string& tool, json::object args) {
    return Agent(server, session, pwd,
                 {{"jsonrpc", "2.0"},
                  {"id", 3},
                  {"method", "tools/call"},
                  {"params", {{"name", tool}, {"arguments", std::move(args)}}}});
  }
  // The team service's requests to path.
  std::vector<json::object> ServiceRequests(const std::string& path) {
    // The service's log is not cleared by these tests, so the size of the result counts the
    // requests since the service started: a size of 1 means one fetch in the whole test so far.
    std::vector<json::object> out;
    for (const auto& r : service_.Requests())
      if (Str(r, "path") == path) out.push_back(r.get_object());
    return out;
  }
  std::size_t Count(const std::string& text) {
    // The search runs over one copy, so lines the daemon writes meanwhile cannot shift it.
    std::string err = daemon_->Stderr();
    std::size_t n = 0;
    for (auto p = err.find(text); p != std::string::npos; p = err.find(text, p + 1)) ++n;
    return n;
  }

  // Members are destroyed in reverse order: the daemon goes first, then the store, the home folder
  // and the fakes, so nothing the daemon uses disappears while it still runs.
  corvd::testing::FakeTeamService service_;
  Fake upstream_{Fixture("gateway/team_upstream.mjs")};
  TempHome home_;
  std::unique_ptr<db::DB> store_;
  std::unique_ptr<Daemon> daemon_;
  int port_ = 0;
};

// The snapshot is JSON carried in a response header, hence the base64.
std::string Snapshot(const std::string& jsonText) {
  return base::Base64Encode(jsonText);
}

// The upstream's logged MCP requests that went through the connection (not the bare probe),
// sent to the host.
std::vector<json::object> Through(const json::array& log, const std::string& hostPrefix) {
  std::vector<json::object> out;
  for (const auto& r : log) {
    const auto& o = r.get_object();
    // The probe's requests are left out because the tests judge the headers that the mounted
    // connections send.
    if (Str(o, "client") == "corvd-probe") continue;
    // The Host header ends in the port, so it is matched by its start. An empty prefix keeps the
    // requests to all hosts.
    if (!Str(o.at("headers"), "host").starts_with(hostPrefix)) continue;
    out.push_back(o);
  }
  return out;
}

TEST_F(TeamGatewayE2E, SyncAnnouncesCachedVersionsAndIdentityIsAssertedOnlyToPublicHosts) {
  // Both rows lead to the same fake. The host alone decides whether the identity assertion is
  // sent.
  AddTeamServer("team0", "0.0.0.0");
  AddTeamServer("team127", "127.0.0.1");
  const json::object replyHeaders{
      {"X-CORVD-Ruleset-Version", "7"},
      {"X-CORVD-Ruleset-Snapshot",
       Snapshot(R"([{"id":"rs-draft","name":"D","version":8,"status":"draft"},)"
                R"({"id":"rs-pub","name":"P","version":6,"status":"published","version_policy":"strict"}])")},
      {"X-CORVD-Catalog-Version", "7"},
      {"X-CORVD-Catalog-Snapshot", Snapshot(R"([{"server_id":"team0","name":"Team","transport":"http"}])")}};
  // The headers are set before Start so that the replies to the daemon's first requests already
  // carry them.
  ASSERT_EQ(upstream_.Do("PUT", "/_fake/reply-headers", base::json::Marshal(replyHeaders)).status, 204);
  Start({"team0", "team127"});

  // Only the published ruleset is stored, under the response's version.
  ASSERT_TRUE(WaitUntil([&] { return Text("SELECT COUNT(*) FROM team_rulesets_cache") == "1"; }));
  // The numbers differ to show where the stored version comes from: the header says 7, the
  // published ruleset's own entry says 6 and the draft's says 8. The row must hold 7.
  EXPECT_EQ(Text("SELECT ruleset_id || '|' || version || '|' || version_policy FROM team_rulesets_cache"),
            "rs-pub|7|strict");
  ASSERT_TRUE(
      WaitUntil([&] { return Text("SELECT server_id || '|' || version FROM team_catalog_cache") == "team0|7"; }));

  // The first request any connection sent announced nothing cached.
  auto all = Through(upstream_.Requests(), "");
  ASSERT_FALSE(all.empty());
  // This request left before any reply had come back, so both caches were empty, which is
  // announced as -1.
  EXPECT_EQ(Str(all.front().at("headers"), "x-corvd-ruleset-version"), "-1");
  EXPECT_EQ(Str(all.front().at("headers"), "x-corvd-catalog-version"), "-1");

  // A new connection (a direct client's session) announces what is cached now; a reply that
  // says "oversized" or carries bad base64 stores nothing.
  auto openSession = [&] {
    http::Headers h;
    h.Set("Content-Type", "application/json");
    h.Set("Accept", "application/json, text/event-stream");
    return Call(port_, "POST", "/mcp/team0", h,
                R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
                R"("capabilities":{},"clientInfo":{"name":"direct","version":"1"}}})");
  };
  ASSERT_EQ(upstream_
                .Do("PUT", "/_fake/reply-headers",
                    R"({"X-CORVD-Ruleset-Version":"8","X-CORVD-Ruleset-Snapshot":"oversized"})")
                .status,
            204);
  // The log is emptied so that the front of the next reading belongs to the new session and not to
  // the connections made at Start.
  ASSERT_EQ(upstream_.Do("DELETE", "/_fake/requests").status, 204);
  ASSERT_EQ(openSession().status, 200);
  auto later = Through(upstream_.Requests(), "0.0.0.0");
  ASSERT_FALSE(later.empty());
  // Still 7: the new session announces what was cached before its own replies, and these offer
  // version 8 without a usable snapshot.
  EXPECT_EQ(Str(later.front().at("headers"), "x-corvd-ruleset-version"), "7");
  EXPECT_EQ(Str(later.front().at("headers"), "x-corvd-catalog-version"), "7");
  ASSERT_TRUE(daemon_->WaitFor("[ruleset-sync] oversized snapshot", 10s)) << daemon_->Stderr();
  ASSERT_EQ(
      upstream_.Do("PUT", "/_fake/reply-headers", R"({"X-CORVD-Ruleset-Version":"9","X-CORVD-Ruleset-Snapshot":"%%%"})")
          .status,
      204);
  ASSERT_EQ(openSession().status, 200);
  ASSERT_TRUE(daemon_->WaitFor("[ruleset-sync] failed to base64-decode snapshot", 10s)) << daemon_->Stderr();
  // Neither version 8 ("oversized") nor version 9 (bad base64) replaced the row. group_concat
  // would also show a second row if one had been added.
  EXPECT_EQ(Text("SELECT group_concat(ruleset_id || '|' || version) FROM team_rulesets_cache"), "rs-pub|7");

  // Reached as 0.0.0.0: every request carries a fresh assertion that verifies with the
  // daemon's published key, for the audience "0.0.0.0".
  auto jwks = Parse(Call(port_, "GET", "/.well-known/cgp-jwks.json").body);
  ASSERT_TRUE(jwks.is_object()) << jwks;
  const auto& jwk = jwks.at("keys").as_array().at(0);
  // The signature is checked with the key the daemon publishes, as an upstream would do it, and
  // not with one read from its store.
  auto key = team::zazaJWKToECDSA(Str(jwk, "kty"), Str(jwk, "crv"), Str(jwk, "x"), Str(jwk, "y"));
  ASSERT_TRUE(key) << key.error().Message();
  std::set<std::string> jtis;
  auto asserted = Through(upstream_.Requests(), "0.0.0.0");
  for (const auto& r : Through(upstream_.Requests(), "0.0.0.0")) {
    const std::string token = Str(r.at("headers"), "x-zaza-identity");
    ASSERT_FALSE(token.empty()) << Str(r, "method");
    auto claims = team::VerifyES256Signature(**key, token);
    ASSERT_TRUE(claims) << claims.error().Message();
    // The audience is the bare host, without the port that is in the URL.
    EXPECT_EQ(claims->at("aud"), (json::array{"0.0.0.0"}));
    EXPECT_EQ(Str(*claims, "sub"), Str(jwk, "kid"));
    jtis.insert(Str(*claims, "jti"));
  }
  EXPECT_GE(asserted.size(), 2u);
  // A token sent twice would add its id to the set once, leaving fewer ids than requests.
  EXPECT_EQ(jtis.size(), asserted.size());
  EXPECT_TRUE(daemon_->WaitFor("gateway: upstream \"team0\" is ZAZA-capable \u2014 identity assertion enabled", 30s));

  // Reached as 127.0.0.1: none, and the line says why.
  auto local = Through(upstream_.Requests(), "127.0.0.1");
  all = Through(upstream_.Requests(), "");
  for (const auto& r : all)
    if (Str(r.at("headers"), "host").starts_with("127.0.0.1")) {
      // Str gives "" for a header that is not there, so this holds when no assertion was sent.
      EXPECT_EQ(Str(r.at("headers"), "x-zaza-identity"), "");
    }
  EXPECT_TRUE(
      daemon_->WaitFor("gateway: upstream \"team127\" advertises _zaza but resolves to a private address "
                       "\u2014 identity assertion suppressed",
                       1s))
      << daemon_->Stderr();
}

// Adds what a capability token needs: one server of the organisation, a membership in it and a
// project folder to work from. The daemon is still left to the test, which may change the token's
// state or add rows first.
class TeamTokensE2E : public TeamGatewayE2E {
 protected:
  void SetUp() override {
    TeamGatewayE2E::SetUp();
    // GTEST_SKIP returns from the base SetUp alone. Without this check the lines below would run
    // with a null store.
    if (IsSkipped()) return;
    AddTeamServer("team", "127.0.0.1");
    AddMembership();
    pwd_ = home_.Path() + "/project";
    std::filesystem::create_directories(pwd_);
  }
  void SetZaza(const json::object& state) { service_.SetState("zaza", state); }
  std::string pwd_;
};

TEST_F(TeamTokensE2E, ASessionTakesItsToolModesFromTheTokenAndSendsReceipts) {
  // One tool is turned off and one left on, so the session's tool list shows whether the token was
  // applied.
  SetZaza({{"caps", {{"wipe", "disabled"}, {"echo", "enabled"}}}, {"jti", "jti-1"}});
  Start({"team"});
  auto init = Initialize("team", "s1", pwd_);
  ASSERT_TRUE(init.as_object().contains("result")) << init;

  auto fetches = ServiceRequests("/api/zaza/token");
  ASSERT_EQ(fetches.size(), 1u);
  EXPECT_EQ(Str(fetches[0].at("headers"), "authorization"), "Bearer member-bearer");
  auto body = Parse(Str(fetches[0], "body"));
  // The request body holds the ruleset's id and nothing else; a field added to it fails here.
  ASSERT_TRUE(body.is_object() && body.as_object().size() == 1 && body.as_object().contains("ruleset_id")) << body;

  // The cached token is sealed.
  const std::string cached = Text("SELECT zaza_token FROM zaza_token_cache");
  EXPECT_TRUE(cached.starts_with("sealed:v1:")) << cached;
  // A JWT starts with the base64url form of {" and so with "eyJ". Its absence shows that the token
  // is not stored in the clear behind the prefix.
  EXPECT_EQ(cached.find("eyJ"), std::string::npos);
  // The cache key joins organisation, email and ruleset id with "|", so a token fetched for one
  // ruleset is stored apart from that of another.
  EXPECT_EQ(Text("SELECT id FROM zaza_token_cache"), "acme|me@acme.test|" + Str(body, "ruleset_id"));

  EXPECT_EQ(ToolNames("team", "s1", pwd_), (std::set<std::string>{"echo"}));
  // Hiding a tool from the list is not enough: a client may call it by name, and that must be
  // refused too.
  auto refused = CallTool("team", "s1", pwd_, "wipe", {});
  ASSERT_TRUE(refused.as_object().contains("error")) << refused;
  EXPECT_EQ(refused.at("error").at("code").as_int64(), -32603);

  auto ok = CallTool("team", "s1", pwd_, "echo", {{"text", "hi"}});
  ASSERT_TRUE(ok.as_object().contains("result")) << ok;
  // The receipt may reach the service after the call has been answered, so the test polls for it.
  ASSERT_TRUE(WaitUntil([&] { return ServiceRequests("/api/zaza/receipts").size() == 1; }));
  auto receipt = ServiceRequests("/api/zaza/receipts").front();
  EXPECT_EQ(Str(receipt.at("headers"), "authorization"), "Bearer member-bearer");
  auto r = Parse(Str(receipt, "body"));
  EXPECT_EQ(Str(r, "token_jti"), "jti-1");
  EXPECT_EQ(Str(r, "tool_name"), "echo");
  EXPECT_EQ(Str(r, "server_name"), "team");
  EXPECT_EQ(Str(r, "decision"), "allow");
  // The expected hash is taken over the compact JSON text of the arguments passed to echo above.
  EXPECT_EQ(Str(r, "call_args_hash"), team::computeArgsHash(R"({"text":"hi"})"));
  // The audit rows carry the token's organisation.
  EXPECT_TRUE(WaitUntil([&] { return Text("SELECT COUNT(*) FROM audit_log WHERE org_subdomain = 'acme'") == "2"; }));

  // A sub-agent's session takes a delegated token, proved by the member's credential alone.
  ASSERT_TRUE(Initialize("team", "s2", pwd_, "2").as_object().contains("result"));
  auto delegated = ServiceRequests("/api/zaza/delegate");
  ASSERT_EQ(delegated.size(), 1u);
  EXPECT_EQ(Str(Parse(Str(delegated[0], "body")), "parent_token"), "member-bearer");
  // Str gives "" for a missing header: the member's bearer goes in the body as the parent token
  // and is not repeated as Authorization.
  EXPECT_EQ(Str(delegated[0].at("headers"), "authorization"), "");
  EXPECT_TRUE(daemon_->WaitFor("zaza: delegated token loaded for sub-agent", 30s));
  EXPECT_EQ(ToolNames("team", "s2", pwd_), (std::set<std::string>{"echo"}));
}

TEST_F(TeamTokensE2E, ATokenThatDoesNotVerifyLeavesTheSessionOnItsLocalRuleset) {
  Start({"team"});
  const std::string warning = "zaza: token fetch failed, proceeding with local ruleset";
  std::size_t warned = 0;
  // The key set flaw first: a sound key, once cached, is only fetched again after a failure.
  for (const std::string flaw : {"p384", "issuer", "audience", "hs256"}) {
    // The flawed token would disable wipe if it were accepted, so seeing both tools below proves
    // that its modes were not applied.
    SetZaza({{"caps", {{"wipe", "disabled"}}}, {"flaw", flaw}});
    // An empty cache and a new session id for each flaw make the daemon fetch again, so that a
    // round cannot pass on an earlier round's result.
    Exec("DELETE FROM zaza_token_cache");
    const std::string session = "s-" + flaw;
    ASSERT_TRUE(Initialize("team", session, pwd_).as_object().contains("result")) << flaw;
    // Each flaw must add exactly one warning: the count goes from 0 to 1 in the first round and
    // reaches 4 after the last.
    ASSERT_TRUE(WaitUntil([&] { return Count(warning) == warned + 1; }, 5s)) << flaw << "\n" << daemon_->Stderr();
    warned = Count(warning);
    EXPECT_EQ(ToolNames("team", session, pwd_), (std::set<std::string>{"echo", "wipe"})) << flaw;
    // A token that fails verification must not be cached, or a later session would pick it up.
    EXPECT_EQ(Text("SELECT COUNT(*) FROM zaza_token_cache"), "0") << flaw;
  }
  EXPECT_NE(daemon_->Stderr().find("zaza_token: issuer"), std::string::npos);
  // The backslashes are part of the expected text, since the log line escapes the quotes inside
  // its message.
  EXPECT_NE(daemon_->Stderr().find("zaza_token: unexpected signing method \\\"HS256\\\""), std::string::npos);
  EXPECT_NE(daemon_->Stderr().find("zaza_token: JWK crv must be P-256, got \\\"P-384\\\""), std::string::npos);
}

TEST_F(TeamTokensE2E, AStrictVersionPolicyRefusesAPinTheCacheDoesNotHold) {
  Exec("INSERT INTO rulesets (id, name) VALUES ('rs-team', 'Team ruleset')");
  // The cache holds version 3 while the binding below pins version 4, which is the mismatch under
  // test.
  Exec(
      "INSERT INTO team_rulesets_cache (id, org_subdomain, ruleset_id, ruleset_name, version, version_policy) "
      "VALUES ('c1', 'acme', 'rs-team', 'Team ruleset', 3, 'strict')");
  Exec(
      "INSERT INTO project_ruleset_bindings (id, path, ruleset_id, ruleset_name, required, ruleset_version, "
      "version_policy, loaded_at) VALUES ('b1', '" +
      pwd_ + "', 'rs-team', 'Team ruleset', 0, '4', 'strict', '2026-01-01T00:00:00Z')");
  Start({"team"});
  // The session works in a subfolder while the binding names its parent, so this also checks that
  // a binding covers the folders below it.
  auto refused = Initialize("team", "v1", pwd_ + "/sub");
  ASSERT_TRUE(refused.as_object().contains("error")) << refused;
  EXPECT_EQ(refused.at("error").at("code").as_int64(), -32603);
  EXPECT_EQ(Str(refused.at("error"), "message"),
            "upstream initialize failed: corvd: ruleset version \"4\" not available (cached version is 3) and "
            "version_policy is strict \u2014 update the ruleset_version in your .corvd file or run `corvd project "
            "load` to re-bind");

  // The binding's own policy stays strict and the daemon is not restarted. That the next session
  // is accepted shows that the cached ruleset's policy decides, and that it is read anew for a new
  // session.
  Exec("UPDATE team_rulesets_cache SET version_policy = 'flexible'");
  auto accepted = Initialize("team", "v2", pwd_ + "/sub");
  ASSERT_TRUE(accepted.as_object().contains("result")) << accepted;
  EXPECT_TRUE(daemon_->WaitFor("[version-policy] ruleset version mismatch, falling back to cached version", 30s));
}

}  // namespace
