// What the REST handlers write into what the daemon shares with the gateway, without a gateway:
// the open exec sessions, the tools' review statuses, and the signal that stored settings
// changed, which each writing route raises once its write has succeeded.
#include <gtest/gtest.h>

#include <vector>

#include "db/test_store.hpp"
#include "gateway/exec_sessions.hpp"
#include "gateway/integrity.hpp"
#include "gateway/settings_changed.hpp"
#include "server/server.hpp"
#include "support/middleware.hpp"

using namespace corvd;

namespace {

// Sends requests to the REST routes in process and checks the objects those routes share with the
// gateway, which the fixture owns itself. SetUp hands one session registry, one integrity store
// and one change signal to the server, and a listener adds each signalled change to a list. A test
// calls Do, then either empties that list through Heard or asks the shared objects directly.
class SharedState : public corvd::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    AddServer("fx", "fx");
    AddRuleset("rs1", "One");
    // The callback writes each change in the same text form as Change builds, so heard and
    // expected changes compare as plain strings.
    heard_ = settings_.Listen([this](const base::Context&, const gateway::SettingsChange& c) {
      changes_.push_back(std::to_string(static_cast<int>(c.area)) + ":" + c.rulesetId);
    });
    server::Deps deps;
    deps.database = db_.get();
    deps.execSessions = sessions_;
    deps.integrity = integrity_;
    deps.settingsChanged = settings_;
    auto [router, srv] = server::New(std::move(deps));
    router_ = std::move(router);
    srv_ = std::move(srv);
  }
  void TearDown() override {
    // Background work gets up to five seconds to end before the router, the server and then the
    // store go away.
    if (srv_) srv_->WaitBackground(std::chrono::steady_clock::now() + std::chrono::seconds(5));
    router_.reset();
    srv_.reset();
    StoreTest::TearDown();
  }
  std::pair<int, std::string> Do(const std::string& method, const std::string& target, std::string body = {}) {
    auto served = corvd::testing::Serve(*router_, method, target, std::move(body));
    return {served.status, served.body};
  }
  // What the signal carried since the last call, as "<area>:<ruleset>".
  std::vector<std::string> Heard() { return std::exchange(changes_, {}); }
  // The empty default is for a change that names no ruleset; its text ends in a bare colon.
  static std::string Change(gateway::SettingsArea area, const std::string& rulesetId = "") {
    return std::to_string(static_cast<int>(area)) + ":" + rulesetId;
  }

  gateway::ExecSessionRegistry sessions_;
  gateway::IntegrityStore integrity_;
  gateway::SettingsChanged settings_;
  std::vector<std::string> changes_;
  // Declared after changes_, so the subscription is destroyed before the list its callback writes
  // to.
  gateway::SettingsChanged::Subscription heard_;
  std::unique_ptr<http::Router> router_;
  std::unique_ptr<server::Server> srv_;
};

TEST_F(SharedState, WritingRoutesSayWhatChangedOnceTheWriteSucceeded) {
  using enum gateway::SettingsArea;
  auto created = Do("POST", "/api/token-optimizer-policies", R"({"name":"lean"})");
  ASSERT_EQ(created.first, 201) << created.second;
  // No ruleset links a new policy yet.
  EXPECT_TRUE(Heard().empty());
  const std::string id = Text("SELECT id FROM token_optimizer_policies WHERE name = 'lean'");

  // heard is the complete list of signals from that one request; an empty list means that none was
  // raised, as for both 400 rows.
  struct Case {
    const char* method;
    std::string target;
    std::string body;
    int status;
    std::vector<std::string> heard;
  };
  // The rows share one store and run in order: the policy is renamed, linked to rs1 and only then
  // deleted. With the DELETE moved up, the link would name a policy that is gone.
  const Case cases[] = {
      {"PUT", "/api/token-optimizer-policies/" + id, R"({"name":"leaner"})", 204, {Change(OptimizerPolicies)}},
      {"PUT", "/api/token-optimizer-policies/" + id, R"({"name":""})", 400, {}},
      {"PUT",
       "/api/rulesets/rs1/token-optimizer-policy",
       R"({"policy_id":")" + id + R"("})",
       204,
       {Change(RulesetOptimizerPolicy, "rs1")}},
      {"DELETE", "/api/token-optimizer-policies/" + id, "", 204, {Change(OptimizerPolicies)}},
      {"PUT",
       "/api/settings/sensitive-data",
       R"({"enabled":false,"pattern_actions":{"CREDIT_CARD":"block"}})",
       204,
       {Change(Scanner)}},
      {"PUT", "/api/settings/sensitive-data", R"({"enabled":true,"pattern_actions":{"CREDIT_CARD":"shout"}})", 400, {}},
  };
  for (const auto& c : cases) {
    auto [status, body] = Do(c.method, c.target, c.body);
    EXPECT_EQ(status, c.status) << c.method << " " << c.target << ": " << body;
    // Heard also empties the list, so a signal from one row cannot be counted in the next.
    EXPECT_EQ(Heard(), c.heard) << c.method << " " << c.target;
  }
}

TEST_F(SharedState, ReviewStatusesAndExecSessionsGoWhereTheGatewayReadsThem) {
  // The row starts as changed, so both statuses read below come from the routes and not from the
  // setup.
  Exec("INSERT INTO tool_integrity (id, server_id, tool_name, hash, status) VALUES ('i', 'fx', 't', 'h', 'changed')");
  EXPECT_EQ(Do("POST", "/api/servers/fx/tool-integrity/t/reject").first, 204);
  EXPECT_EQ(integrity_.GetStatus("fx", "t"), "rejected");
  EXPECT_EQ(Do("POST", "/api/servers/fx/tool-integrity/t/approve").first, 204);
  EXPECT_EQ(integrity_.GetStatus("fx", "t"), "approved");

  EXPECT_EQ(Do("POST", "/api/exec-sessions", R"({"id":"e1","profile":"strict"})").first, 201);
  // Must stop the test on failure, because the next line dereferences the session.
  ASSERT_TRUE(sessions_.Get("e1"));
  EXPECT_EQ(sessions_.Get("e1")->Profile, "strict");
  EXPECT_EQ(Do("DELETE", "/api/exec-sessions/e1").first, 204);
  EXPECT_FALSE(sessions_.Get("e1"));
}

}  // namespace
