// The policy step and the shaping layer around it over fakes of the road's ports (no store, no
// gateway) with a fake upstream handler: the effective mode (override, capabilities, integrity), the synthetic tools,
// the result cache, and the budget, null stripping and compact encoding with their counters.
#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "gateway/shaping_layer.hpp"
#include "policy/context.hpp"
#include "policy/engine.hpp"
#include "support/road_fakes.hpp"

using namespace corvd;
using namespace std::chrono_literals;

namespace {

// The policy's modes from a real (in-memory) policy engine, the rest from fakes: the layering
// of override, capability and integrity is checked against the engine's own answers.
class PolicyModes : public corvd::testing::FakeModes {
 public:
  explicit PolicyModes(policy::PolicyEngine& p) : policy_(p) {}
  // The one answer taken from the engine. Integrity still comes from the fake's map, so a test
  // sets stored modes on policy_ and integrity on modes_.
  std::string ToolMode(std::string_view rulesetId, std::string_view serverId, std::string_view tool) override {
    return policy_.GetToolMode(rulesetId, serverId, tool);
  }

 private:
  policy::PolicyEngine& policy_;
};

// Runs calls through a ShapingLayer for server "fx" whose last step is a fake upstream. Tests
// change the policy, the optimizer settings or reply_, call Run, then look at the answer,
// upstreamCalls_ and the usage counters.
class Shaping : public ::testing::Test {
 protected:
  void SetUp() override {
    layer_ = std::make_unique<gateway::ShapingLayer>("fx", Ports());
    // Reads reply_ at call time, so a test can change the upstream's answer between two calls
    // without building the layer again.
    next_ = [this](const base::Context&, const mcp::CallToolRequest& req) -> base::Result<mcp::CallToolResult> {
      ++upstreamCalls_;
      seen_ = req;
      return reply_;
    };
  }
  // The ports are bound to the optimizer that opt_ points to now. A test that replaces opt_ has to
  // build layer_ again, or the layer would go on using the old one.
  gateway::RoadPorts Ports() {
    return {modes_, desk_, road_.audit, road_.scanner, road_.events, road_.sessions, road_.secrets, *opt_};
  }
  // Without a context the call runs under ruleset rs1. A context passed in is used as it is, so it
  // must bring its own ruleset if the test wants one.
  base::Result<mcp::CallToolResult> Run(std::string_view tool, boost::json::object args = {},
                                        const base::Context* ctx = nullptr) {
    base::Context c = ctx ? *ctx : policy::WithRulesetID(ctx_, "rs1");
    return layer_->Handle(c, mcp::CallToolRequest::Make(tool, std::move(args)), next_);
  }

  base::Context ctx_ = base::Context::Background();
  // Declared before modes_, which keeps a reference to it.
  policy::PolicyEngine policy_;
  PolicyModes modes_{policy_};
  // Every held call times out.
  corvd::testing::FakeDesk desk_ = [] {
    corvd::testing::FakeDesk d;
    d.decision = {"timeout", ""};
    return d;
  }();
  corvd::testing::FakeRoad road_;
  std::shared_ptr<corvd::testing::FakeOptimizer> opt_ = std::make_shared<corvd::testing::FakeOptimizer>();
  std::unique_ptr<gateway::ShapingLayer> layer_;
  mcp::ToolHandler next_;
  base::Result<mcp::CallToolResult> reply_ = mcp::CallToolResult::Text("upstream says hi");
  mcp::CallToolRequest seen_;
  int upstreamCalls_ = 0;
};

// Each row sets four inputs and says whether the call gets through. Under lockdown an "enabled"
// capability opens the tool while "read-only" does not, and a changed tool is held even with the
// capability.
TEST_F(Shaping, EffectiveModeFollowsOverrideCapabilitiesAndIntegrity) {
  struct Case {
    std::string name;
    uint32_t override_;  // 0 none, 1 safe, 2 lockdown
    std::optional<std::string> capability;
    std::string integrity;
    std::string stored;
    bool reachesUpstream;
  };
  const std::vector<Case> cases = {
      {"safe, capability enabled", 1, "enabled", "", "", true},
      {"lockdown, capability enabled", 2, "enabled", "", "", true},
      {"lockdown, capability read-only ignored", 2, "read-only", "", "", false},
      {"changed, capability enabled: held", 0, "enabled", "changed", "", false},
      {"rejected, stored approval: refused", 0, std::nullopt, "rejected", "approval", false},
      {"pending, stored disabled stays disabled", 0, std::nullopt, "pending", "disabled", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    policy_.SetOverride(c.override_);
    // An empty integrity in the table means approved, so that integrity doesn't stop rows that
    // test something else.
    modes_.integrity["t"] = c.integrity.empty() ? "approved" : c.integrity;
    if (!c.stored.empty()) {
      policy_.SetToolOverride("rs1", "fx", "t", c.stored);
    } else {
      // The policy engine is shared by the rows, so a mode stored by an earlier row has to be
      // removed.
      policy_.DeleteToolOverride("rs1", "fx", "t");
    }
    base::Context ctx = policy::WithRulesetID(ctx_, "rs1");
    if (c.capability) ctx = gateway::WithCapabilities(ctx, {{"t", *c.capability}});
    // The counter runs on across rows, so each row compares it with its value before the call.
    // Held, refused and disabled calls look alike here: the count doesn't move.
    int before = upstreamCalls_;
    auto r = Run("t", {}, &ctx);  // a held call times out
    EXPECT_EQ(upstreamCalls_ > before, c.reachesUpstream) << (r ? r->Texts().front() : r.error().Message());
  }
  policy_.SetOverride(0);
}

TEST_F(Shaping, SyntheticToolsNeverReachThePolicyStep) {
  policy_.SetOverride(2);  // lockdown
  auto r = Run("corvd_read_more", {{"response_id", "r1"}, {"page", 2}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Texts().front(), "page 2 of r1");
  // A tool_name of the wrong type, a number here, must still give a result rather than a failure.
  auto s = Run("corvd_get_tool_schema", {{"tool_name", 5}});
  ASSERT_TRUE(s);
  EXPECT_EQ(upstreamCalls_, 0);
  EXPECT_TRUE(opt_->usage.empty());
  policy_.SetOverride(0);
}

TEST_F(Shaping, ResultCacheAnswersTheSecondCallUntilTheToolNeedsApproval) {
  opt_->settings.ResultCacheEnabled = true;
  ASSERT_TRUE(Run("read", {{"q", 1}}));
  ASSERT_EQ(opt_->stored.size(), 1u);
  // The fake's key is server, tool and arguments, so the same call with the same q finds this
  // entry.
  EXPECT_EQ(opt_->stored[0], R"(fx/read/{"q":1})");
  // The upstream's answer now differs from the stored one, so the old text below can only have
  // come from the cache.
  reply_ = mcp::CallToolResult::Text("changed upstream");
  auto cached = Run("read", {{"q", 1}});
  EXPECT_EQ(cached->Texts().front(), "upstream says hi");
  EXPECT_EQ(upstreamCalls_, 1);
  EXPECT_GT(opt_->usage["save_result_cache"], 0);
  // Now the tool needs approval: the call is held (and times out) although a result is cached.
  policy_.SetToolOverride("rs1", "fx", "read", "approval");
  auto held = Run("read", {{"q", 1}});
  ASSERT_TRUE(held);
  // A held call that times out comes back as a tool result marked as an error, not as a failed
  // Result, hence the two checks.
  EXPECT_TRUE(held->IsError());
  EXPECT_EQ(opt_->stored.size(), 1u);  // a refusal is never cached
  // Not cacheable: never stored.
  policy_.DeleteToolOverride("rs1", "fx", "read");
  ASSERT_TRUE(Run("write", {{"q", 1}}));
  EXPECT_EQ(opt_->stored.size(), 1u);
}

TEST_F(Shaping, ACachedAnswerIsAuditedLikeAnUpstreamOne) {
  opt_->settings.ResultCacheEnabled = true;
  ASSERT_TRUE(Run("read", {{"q", 1}}));
  ASSERT_TRUE(Run("read", {{"q", 1}}));
  EXPECT_EQ(upstreamCalls_, 1);
  // Both calls leave an audit entry though one reached the upstream. The entries agree in
  // decision, arguments and access mode; the cached one is told apart by its DenyReason, which
  // carries a note here although the call was answered.
  ASSERT_EQ(road_.audit.queued.size(), 2u);
  const auto& sent = road_.audit.queued[0];
  const auto& cached = road_.audit.queued[1];
  EXPECT_EQ(cached.Decision, sent.Decision);
  EXPECT_EQ(cached.ToolName, "read");
  EXPECT_EQ(cached.Arguments, sent.Arguments);
  EXPECT_EQ(cached.AccessMode, sent.AccessMode);
  EXPECT_EQ(cached.DenyReason, "served from the result cache");
  EXPECT_TRUE(sent.DenyReason.empty());
}

TEST_F(Shaping, CacheKeysCarryTheRulesetAndTheCredentials) {
  // Spells the ruleset and the credential scope out in the key, where the test can see what the
  // layer passes in. Leaving either out would let sessions with other rights or credentials share
  // an answer.
  struct KeyingOptimizer : corvd::testing::FakeOptimizer {
    std::string CallCacheKey(std::string_view server, std::string_view ruleset, std::string_view scope,
                             std::string_view tool, const boost::json::object*) override {
      return std::string(server) + "/" + std::string(ruleset) + "/" + std::string(scope) + "/" + std::string(tool);
    }
  };
  opt_ = std::make_shared<KeyingOptimizer>();
  road_.secrets.scope = "s:TOKEN=vault:a";
  // Built again because opt_ was replaced; the layer from SetUp was bound to the old optimizer.
  layer_ = std::make_unique<gateway::ShapingLayer>("fx", Ports());
  opt_->settings.ResultCacheEnabled = true;
  ASSERT_TRUE(Run("read"));
  ASSERT_EQ(opt_->stored.size(), 1u);
  EXPECT_EQ(opt_->stored[0], "fx/rs1/s:TOKEN=vault:a/read");
}

TEST_F(Shaping, SchemaToolHidesWhatTheSessionMayNotSee) {
  struct SchemaOptimizer : corvd::testing::FakeOptimizer {
    base::Result<mcp::CallToolResult> ToolSchemaResult(std::string_view, std::string_view tool,
                                                       const optimizer::ToolVisibility& visible) override {
      // An empty visibility function hides nothing, so the two "not found" rows below also prove
      // that the layer passes a filter.
      return mcp::CallToolResult::Text(visible && !visible(tool) ? "not found" : "definition");
    }
  };
  opt_ = std::make_shared<SchemaOptimizer>();
  layer_ = std::make_unique<gateway::ShapingLayer>("fx", Ports());
  // One tool for each outcome: "held" is hidden by its integrity, "off" by its stored mode despite
  // being approved, and "open" passes both.
  modes_.integrity["held"] = "pending";
  modes_.integrity["open"] = "approved";
  modes_.integrity["off"] = "approved";
  policy_.SetToolOverride("rs1", "fx", "off", "disabled");
  for (auto [tool, text] :
       {std::pair{"held", "not found"}, std::pair{"open", "definition"}, std::pair{"off", "not found"}}) {
    auto r = Run("corvd_get_tool_schema", {{"tool_name", tool}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Texts().front(), text) << tool;
  }
  policy_.DeleteToolOverride("rs1", "fx", "off");
}

TEST_F(Shaping, NullStrippingMeetsItsThreshold) {
  opt_->settings.NullStripEnabled = true;
  // At four characters to a token this text is 2000 tokens: over the threshold of 1000, under the
  // later one of 2001. The 1000 characters stripped count as 250 tokens saved.
  reply_ = mcp::CallToolResult::Text(std::string(8000, 'n'));
  opt_->settings.NullStripThresholdTokens = 1000;
  auto r = Run("t");
  EXPECT_EQ(r->Texts().front().size(), 7000u);
  EXPECT_EQ(opt_->usage["save_null_strip"], 250);
  // Cleared so that the count of 0 below speaks for the second call alone.
  opt_->usage.clear();
  opt_->settings.NullStripThresholdTokens = 2001;
  r = Run("t");
  EXPECT_EQ(r->Texts().front().size(), 8000u);
  EXPECT_EQ(opt_->usage.count("save_null_strip"), 0u);
}

TEST_F(Shaping, CompactEncodingIsOfferedOnlyLargeJSONLookingTexts) {
  opt_->settings.ToonEnabled = true;
  // The first two texts are both 600 characters long, so what decides is the first character after
  // leading spaces. The third starts with a bracket but has 511 characters, which is too short.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"  [" + std::string(597, '1'), true},
      {"x" + std::string(599, '1'), false},
      {"[" + std::string(510, '1'), false},
  };
  for (const auto& [text, offered] : cases) {
    opt_->toonOffered.clear();
    reply_ = mcp::CallToolResult::Text(text);
    auto r = Run("t");
    EXPECT_EQ(!opt_->toonOffered.empty(), offered) << text.size();
    EXPECT_EQ(r->Texts().front(), offered ? "toon" : text);
  }
}

TEST_F(Shaping, BudgetComesFirstAndEveryAnswerIsCounted) {
  opt_->settings.BudgetEnabled = true;
  opt_->settings.BudgetTokens = 10;
  // 400 characters are 100 tokens; a budget of 10 keeps 40 characters and counts 90 tokens as
  // saved.
  reply_ = mcp::CallToolResult::Text(std::string(400, 'b'));
  auto r = Run("t");
  EXPECT_EQ(r->Texts().front().size(), 40u);
  EXPECT_EQ(opt_->usage["save_budget_trunc"], 90);
  EXPECT_EQ(opt_->usage["tool_calls"], 1);
  EXPECT_GT(opt_->usage["tokens_routed"], 0);
  // A direct client (no ruleset) is not shaped but is counted.
  opt_->usage.clear();
  // Passed explicitly, since Run would otherwise put the call under rs1.
  base::Context direct = ctx_;
  r = Run("t", {}, &direct);
  EXPECT_EQ(r->Texts().front().size(), 400u);
  EXPECT_EQ(opt_->usage["tool_calls"], 1);
  EXPECT_EQ(opt_->usage.count("save_budget_trunc"), 0u);
}

TEST_F(Shaping, ErrorsPassUnshaped) {
  opt_->settings.NullStripEnabled = true;
  // A failed Result leaves the layer as it came: the error text is unchanged, the stripper never
  // sees it and the call isn't added to tool_calls.
  reply_ = base::Fail("upstream broke");
  auto r = Run("t");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "upstream broke");
  EXPECT_TRUE(opt_->stripOffered.empty());
  EXPECT_EQ(opt_->usage.count("tool_calls"), 0u);
}

}  // namespace
