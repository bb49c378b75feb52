// The sessions' upstream connections as a part of their own: a session opens its connection with
// its ruleset's credentials under the server's cap, its calls go on it, its end closes it; the
// agent endpoint's sessions bring their own; nothing is kept once everything is closed.
#include "gateway/session_upstreams.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "db/queries_credential_bindings.hpp"
#include "db/test_store.hpp"
#include "gateway/arrival.hpp"
#include "gateway/conn_states.hpp"
#include "gateway/context.hpp"
#include "gateway/credentials.hpp"
#include "gateway/server_logs.hpp"
#include "mcp/session.hpp"
#include "peers.hpp"
#include "policy/context.hpp"
#include "secrets/store.hpp"
#include "support/files.hpp"
#include "support/processes.hpp"
#include "support/temp_dir.hpp"

using namespace corvd;
using namespace std::chrono_literals;

namespace {

// Wires a SessionUpstreams to a test store, a vault, real log files and a fixture server command.
// Tests open sessions through it, then read the outcome from the connection table, the limiter's
// live counts and the captured log lines.
class SessionUpstreamsTest : public corvd::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    AddServer("fx", "Fixture", "proxied");
    secrets::Key key{};
    // A fixed byte pattern (3, 8, 13 and so on) gives the vault the same key in each run.
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i * 5 + 3);
    vault_ = std::make_unique<secrets::SecretStore>(db_->Write(), key);
    logs_ = std::make_unique<gateway::ServerLogs>(logDir_.Path(), Log());
    credentials_ = std::make_unique<gateway::ServerCredentials>(
        gateway::ServerCredentials::Uses{.database = *db_, .secrets = *vault_, .logger = Log()});
    states_ = std::make_unique<gateway::ConnStates>(*db_, ctx_, Log());
    // Built last, because it is handed references to the credentials, states and logs made above.
    sessions_ = std::make_unique<gateway::SessionUpstreams>(gateway::SessionUpstreams::Uses{
        .credentials = *credentials_, .states = *states_, .logs = *logs_, .version = "1.0.0-test", .logger = Log()});
  }
  // Connections are closed and sessions_ is destroyed before the store's own teardown, since the
  // parts they use were built on db_. The null check covers a SetUp that stopped early.
  void TearDown() override {
    if (sessions_) sessions_->CloseAll();
    sessions_.reset();
    StoreTest::TearDown();
  }

  // Each line is copied into lines_ because the view may not outlive the call, and under mu_
  // because a line may come from another thread than the test's.
  gateway::LineLogger Log() {
    return [this](std::string_view line) {
      std::lock_guard lk(mu_);
      lines_.emplace_back(line);
    };
  }
  bool Logged(std::string_view text) {
    std::lock_guard lk(mu_);
    for (const auto& l : lines_)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }

  // The ID has to match the row that SetUp adds, which is also the row whose conn_status is read
  // back.
  gateway::ServerConfig Fixture() {
    return {.ID = "fx", .Name = "Fixture", .Command = mcp::testing::FixtureServer(), .Args = {"stdio"}};
  }
  std::shared_ptr<mcp::InProcessSession> Session(const std::string& id) {
    return std::make_shared<mcp::InProcessSession>(id, 16);
  }
  // Forward takes no session argument: it finds the connection through the session placed in the
  // context here.
  base::Result<mcp::CallToolResult> Echo(const std::shared_ptr<mcp::ClientSession>& s, std::string_view text) {
    return sessions_->Forward(mcp::WithSession(ctx_, s),
                              mcp::CallToolRequest::Make("echo", boost::json::object{{"message", text}}));
  }

  // Members are destroyed in reverse order, so the log folder outlasts the loggers that write in
  // it, and sessions_ goes before the parts it refers to.
  corvd::testing::TempDir logDir_{"session-upstream-logs"};
  std::unique_ptr<secrets::SecretStore> vault_;
  std::unique_ptr<gateway::ServerLogs> logs_;
  std::unique_ptr<gateway::ServerCredentials> credentials_;
  std::unique_ptr<gateway::ConnStates> states_;
  std::unique_ptr<gateway::SessionUpstreams> sessions_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST_F(SessionUpstreamsTest, ASessionsCallsGoOnItsOwnConnectionUntilItEnds) {
  AddRuleset("rs1", "Project");
  ASSERT_TRUE(vault_->Set(ctx_, "project", "project-value"));
  // The binding ties API_TOKEN to ruleset rs1 and holds a reference, not the value. Opening under
  // rs1 below must turn $CORVD_SECRET:project into project-value.
  ASSERT_TRUE(
      db::CredentialBindingQueries(db_->Write())
          .InsertCredentialBinding(ctx_, "b1", "fx", db::NullString::Of("rs1"), "API_TOKEN", "$CORVD_SECRET:project"));
  auto s = Session("s1");
  ASSERT_TRUE(sessions_->Open(policy::WithRulesetID(ctx_, "rs1"), Fixture(), s));
  ASSERT_EQ(sessions_->Connections().Size(), 1u);
  // Started with its ruleset's credentials.
  EXPECT_EQ(sessions_->Connections().Get("s1")->Config.Env.at("API_TOKEN"), "project-value");
  EXPECT_EQ(sessions_->Limiter().Live("fx"), 1u);
  // Written behind the session's start, which never waits for it.
  EXPECT_TRUE(
      corvd::testing::Eventually([&] { return Text("SELECT conn_status FROM servers WHERE id = 'fx'") == "connected"; },
                                 std::chrono::seconds(10)));
  EXPECT_TRUE(Logged("gateway: session s1 registered → upstream \"Fixture\""));
  auto r = Echo(s, "on its own connection");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Texts().at(0), "on its own connection");

  // Close has to undo both halves of Open: the table entry that Forward looks up and the place
  // counted against the cap.
  sessions_->Close(Fixture(), s);
  EXPECT_EQ(sessions_->Connections().Size(), 0u);
  EXPECT_EQ(sessions_->Limiter().Live("fx"), 0u);
  EXPECT_TRUE(Logged("gateway: session s1 unregistered"));
  auto after = Echo(s, "x");
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().Message(), "gateway: no upstream connection for session s1");
  // With no session in the context the error names the tool instead, as there is no session ID to
  // report.
  auto none = sessions_->Forward(ctx_, mcp::CallToolRequest::Make("echo", {}));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "gateway: no session in context for tool \"echo\"");
}

TEST_F(SessionUpstreamsTest, PastTheCapASessionGetsNoConnectionAndTheReservedPlaceIsUsed) {
  sessions_->Limiter().SetCap(1);
  auto reserved = std::make_shared<gateway::PendingLease>();
  // The reservation counts as soon as it is made: with a cap of 1 the next Reserve fails, although
  // no connection exists yet.
  reserved->lease = sessions_->Reserve("fx");
  ASSERT_TRUE(reserved->lease);
  EXPECT_FALSE(sessions_->Reserve("fx"));

  // Another session, with no place of its own, is refused and logged.
  auto other = Session("other");
  auto refused = sessions_->Open(ctx_, Fixture(), other);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "server \"fx\" has 1 live sessions, its limit; end one of them and retry");
  EXPECT_EQ(sessions_->Connections().Size(), 0u);
  EXPECT_TRUE(Logged(
      "gateway: session other: no upstream: server \"fx\" has 1 live sessions, its limit; end one of them and retry"));

  // The session whose request reserved the place opens in it.
  auto s = Session("s1");
  // The context carries the lease, so Open takes the held place rather than asking for a second
  // one. Live stays at 1; a fresh request for a place would have been refused.
  EXPECT_TRUE(sessions_->Open(gateway::WithPendingLease(ctx_, reserved), Fixture(), s));
  EXPECT_EQ(sessions_->Connections().Size(), 1u);
  EXPECT_EQ(sessions_->Limiter().Live("fx"), 1u);
  // Shim connections draw on the same places as proxied sessions, so the one open session shuts
  // this one out too.
  auto shim = sessions_->OpenForShim(ctx_, Fixture());
  ASSERT_FALSE(shim);
  EXPECT_EQ(shim.error().Message(), "server \"fx\" has 1 live sessions, its limit; end one of them and retry");
}

// Sessions that come from the network through a proxy have places of their own: remote callers that fill theirs
// leave the local user's places free, and the other way round.
TEST_F(SessionUpstreamsTest, RemoteSessionsTakeNoneOfTheLocalPlaces) {
  // SetCap without an arrival sets the local cap; the remote cap is set apart, so each side has
  // one place here.
  sessions_->Limiter().SetCap(1);
  sessions_->Limiter().SetCap(1, gateway::Arrival::Remote);
  const base::Context remote = gateway::WithArrival(ctx_, gateway::Arrival::Remote);
  auto r1 = Session("r1");
  ASSERT_TRUE(sessions_->Open(remote, Fixture(), r1));
  auto r2 = Session("r2");
  // The refusal names remote callers, which tells this limit from the local one in the message.
  auto refused = sessions_->Open(remote, Fixture(), r2);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(),
            "server \"fx\" has 1 live sessions of remote callers, their limit; end one of them and retry");
  EXPECT_FALSE(sessions_->OpenForShim(remote, Fixture())) << "a remote shim session alike";
  EXPECT_FALSE(sessions_->Reserve("fx", gateway::Arrival::Remote));

  auto local = Session("l1");
  // The remote side is full at this point, yet the local open succeeds and each count reads 1.
  EXPECT_TRUE(sessions_->Open(ctx_, Fixture(), local));
  EXPECT_EQ(sessions_->Limiter().Live("fx"), 1u);
  EXPECT_EQ(sessions_->Limiter().Live("fx", gateway::Arrival::Remote), 1u);
  EXPECT_FALSE(sessions_->OpenForShim(ctx_, Fixture())) << "the local places full in turn";
  // Closing r1 must give the place back to the remote side, though Close gets no arrival: the
  // local side stays full, and the remote Reserve works again.
  sessions_->Close(Fixture(), r1);
  EXPECT_TRUE(sessions_->Reserve("fx", gateway::Arrival::Remote)) << "a remote place given back";
}

// One forwarding header is enough to make a request remote. The lower-case "forwarded" row shows
// that names match in any case, and the empty Via row that presence counts, not the value.
TEST(Arrival, ARequestThroughAProxyIsRemote) {
  const std::vector<std::pair<http::Headers, gateway::Arrival>> cases = {
      {{}, gateway::Arrival::Local},
      {{{"Content-Type", "application/json"}, {"Mcp-Session-Id", "s"}}, gateway::Arrival::Local},
      {{{"Via", "1.1 corvd-guard"}}, gateway::Arrival::Remote},
      {{{"X-Forwarded-For", "203.0.113.9"}}, gateway::Arrival::Remote},
      {{{"forwarded", "for=203.0.113.9"}}, gateway::Arrival::Remote},
      {{{"X-Real-IP", "203.0.113.9"}}, gateway::Arrival::Remote},
      {{{"Via", ""}}, gateway::Arrival::Remote},
  };
  for (const auto& [headers, arrival] : cases) {
    auto req = http::NewRequest("POST", "/mcp/fx");
    ASSERT_TRUE(req);
    req->headers = headers;
    EXPECT_EQ(gateway::ArrivalOf(*req), arrival) << (headers.Empty() ? "none" : headers.begin()->first);
  }
  // A context that was never marked counts as local.
  EXPECT_EQ(gateway::ArrivalFromContext(base::Context::Background()), gateway::Arrival::Local);
}

TEST_F(SessionUpstreamsTest, AShimSessionBringsItsOwnConnectionWithTheVaultsSecrets) {
  ASSERT_TRUE(vault_->Set(ctx_, "tok", "from-the-vault"));
  auto cfg = Fixture();
  cfg.Env = {{"FIXTURE_TOKEN", "$CORVD_SECRET:tok"}};

  // Its registration on the proxy opens nothing: the agent path opens and keeps its own.
  auto s = Session("agent-1");
  // The agent mark makes Open succeed without connecting or taking a place, so the session isn't
  // counted twice when OpenForShim runs below.
  EXPECT_TRUE(sessions_->Open(gateway::WithAgentSession(ctx_), cfg, s));
  EXPECT_EQ(sessions_->Connections().Size(), 0u);
  // OpenForShim hands the connection to the caller with its place already taken; the table knows
  // nothing of it until Keep files it under a session ID.
  auto conn = sessions_->OpenForShim(ctx_, cfg);
  ASSERT_TRUE(conn) << conn.error().Message();
  EXPECT_EQ((*conn)->Config.Env.at("FIXTURE_TOKEN"), "from-the-vault");
  EXPECT_EQ(sessions_->Limiter().Live("fx"), 1u);
  // The ID must be that of session s, or the Echo below would find no connection.
  sessions_->Keep("agent-1", *conn);
  auto r = Echo(s, "kept");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Texts().at(0), "kept");

  // Once everything is closed, a connection kept late is closed at once.
  sessions_->CloseAll();
  EXPECT_EQ(sessions_->Connections().Size(), 0u);
  EXPECT_EQ(sessions_->Limiter().Live("fx"), 0u);
  // Opening still works after CloseAll; it is Keep that closes the late connection and frees its
  // place, so a start that overlaps shutdown leaves nothing behind.
  auto late = sessions_->OpenForShim(ctx_, cfg);
  ASSERT_TRUE(late) << late.error().Message();
  sessions_->Keep("agent-2", *late);
  EXPECT_EQ(sessions_->Connections().Size(), 0u);
  EXPECT_EQ(sessions_->Limiter().Live("fx"), 0u);
}

}  // namespace
