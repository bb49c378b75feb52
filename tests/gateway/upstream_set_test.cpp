// The upstream set as a part of its own: the proxies it builds carry the road and the session
// hooks of the wiring it was given, and Stop ends the set-ups under way and drops the proxies.
#include "gateway/upstream_set.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "gateway/optimizer.hpp"
#include "gateway/server_logs.hpp"
#include "gateway/team_lookup.hpp"
#include "gateway/tool_gate.hpp"
#include "gateway_fixture.hpp"
#include "mcp/jsonrpc.hpp"
#include "mcp/session.hpp"
#include "peers.hpp"
#include "policy/engine.hpp"
#include "support/processes.hpp"

using namespace corvd;
using namespace std::chrono_literals;

namespace {

class UpstreamSetTest : public corvd::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    AddServer("fx", "Fixture");
    auto [life, stop] = base::WithCancel(base::Context::Background());
    life_ = life;
    stopLife_ = stop;
    logs_ = std::make_unique<gateway::ServerLogs>("", Log());
    teams_ = std::make_unique<gateway::TeamLookup>(gateway::TeamMemberLookup{}, *db_, &db_->Write(), nullptr, life_);
    tools_ = std::make_unique<gateway::ToolGate>(policy_, *optimizer_, *db_, life_, Log(), gateway::HubSink{});
    set_ = std::make_unique<gateway::UpstreamSet>(gateway::UpstreamSet::Uses{.database = *db_,
                                                                             .dbWrite = &db_->Write(),
                                                                             .version = "1.0.0-test",
                                                                             .logger = Log(),
                                                                             .optimizer = optimizer_,
                                                                             .logs = *logs_,
                                                                             .team = *teams_,
                                                                             .tools = *tools_,
                                                                             .life = life_,
                                                                             .wiring = Wiring()});
  }
  void TearDown() override {
    stopLife_();
    set_.reset();
    StoreTest::TearDown();
  }

  gateway::LineLogger Log() {
    return [this](std::string_view line) { Note(std::string(line)); };
  }
  void Note(std::string what) {
    std::lock_guard lk(mu_);
    notes_.push_back(std::move(what));
  }
  std::vector<std::string> Notes() {
    std::lock_guard lk(mu_);
    return notes_;
  }
  bool Noted(std::string_view text) {
    for (const auto& n : Notes())
      if (n.find(text) != std::string::npos) return true;
    return false;
  }

  // Fakes that say which hook ran, for which server and session; a forwarded call answers
  // "forwarded <tool>" without any upstream.
  gateway::ProxyWiring Wiring() {
    return {
        .toolCallRoad =
            [this](const std::string& id) {
              Note("road " + id);
              return std::vector<mcp::ToolMiddleware>{[this, id](mcp::ToolHandler next) -> mcp::ToolHandler {
                return [this, id, next](const base::Context& c, const mcp::CallToolRequest& req) {
                  Note("road call " + id + " " + std::string(req.Name()));
                  return next(c, req);
                };
              }};
            },
        .onRegisterSession =
            [this](const base::Context&, const gateway::ServerConfig& cfg,
                   const std::shared_ptr<mcp::ClientSession>& s) { Note("register " + cfg.ID + " " + s->SessionId()); },
        .onUnregisterSession =
            [this](const gateway::ServerConfig& cfg, const std::shared_ptr<mcp::ClientSession>& s) {
              Note("unregister " + cfg.ID + " " + s->SessionId());
            },
        .forwardToolCall = [this](const base::Context&,
                                  const mcp::CallToolRequest& req) -> base::Result<mcp::CallToolResult> {
          Note("forward " + std::string(req.Name()));
          return mcp::CallToolResult::Text("forwarded " + std::string(req.Name()));
        }};
  }

  gateway::ServerConfig Fixture() {
    return {.ID = "fx", .Name = "Fixture", .Command = mcp::testing::FixtureServer(), .Args = {"stdio"}};
  }

  policy::PolicyEngine policy_;
  std::shared_ptr<gateway::Optimizer> optimizer_ = std::make_shared<gateway::Optimizer>();
  base::Context life_ = base::Context::Background();
  base::CancelFunc stopLife_;
  std::unique_ptr<gateway::ServerLogs> logs_;
  std::unique_ptr<gateway::TeamLookup> teams_;
  std::unique_ptr<gateway::ToolGate> tools_;
  std::unique_ptr<gateway::UpstreamSet> set_;
  std::mutex mu_;
  std::vector<std::string> notes_;
};

TEST_F(UpstreamSetTest, ItsProxiesCarryTheRoadAndTheSessionHooksOfItsWiring) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 15s);
  ASSERT_TRUE(set_->setupServer(ctx, Fixture()));
  auto proxy = set_->ProxyFor("fx");
  ASSERT_TRUE(proxy);
  ASSERT_TRUE(set_->ConfigFor("fx"));
  EXPECT_EQ(set_->ConfigFor("fx")->Name, "Fixture");
  EXPECT_TRUE(Noted("road fx"));

  auto session = std::make_shared<mcp::InProcessSession>("s1", 16);
  ASSERT_TRUE(proxy->server->RegisterSession(ctx, session));
  EXPECT_TRUE(Noted("register fx s1"));
  auto reply = proxy->server->HandleMessage(
      mcp::WithSession(ctx, session), R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"echo"}})");
  ASSERT_TRUE(reply);
  EXPECT_NE(mcp::EncodeMessage(*reply).find("forwarded echo"), std::string::npos);
  EXPECT_TRUE(Noted("road call fx echo"));
  EXPECT_TRUE(Noted("forward echo"));
  proxy->server->UnregisterSession(ctx, "s1");
  EXPECT_TRUE(Noted("unregister fx s1"));
}

TEST_F(UpstreamSetTest, StopEndsTheSetUpsUnderWayAndDropsTheProxies) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 15s);
  ASSERT_TRUE(set_->setupServer(ctx, Fixture()));
  std::weak_ptr<gateway::Proxy> proxy = set_->ProxyFor("fx");
  set_->AddServer(ctx, {.ID = "mute", .Name = "Mute", .Command = "sleep", .Args = {"53"}});
  for (int i = 0; i < 200 && corvd::testing::LiveProcessesWith("53", getpid()).empty(); ++i)
    std::this_thread::sleep_for(10ms);
  ASSERT_EQ(corvd::testing::LiveProcessesWith("53", getpid()).size(), 1u) << "the set-up did not start its program";

  stopLife_();
  set_->Stop();
  EXPECT_EQ(set_->ProxyFor("fx"), nullptr);
  EXPECT_TRUE(proxy.expired());
  EXPECT_TRUE(corvd::testing::LiveProcessesWith("53", getpid()).empty());
  EXPECT_TRUE(Noted("gateway: AddServer \"Mute\" (mute): "));
  // The set-up ended by the stop is not kept as skipped, and nothing waits for it any more.
  EXPECT_FALSE(set_->IsSkipped("mute"));
  set_->waitForAddedServer(ctx, "mute");
  EXPECT_FALSE(ctx.Done());
}

}  // namespace
