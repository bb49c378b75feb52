// The policy step and the shaping layer around it with a fake upstream handler and a fake
// optimizer: the effective mode (override, capabilities, integrity), the synthetic tools, the
// result cache, and the budget, null stripping and compact encoding with their counters.
#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "gateway/optimizer.hpp"
#include "gateway/shaping_layer.hpp"
#include "gateway_fixture.hpp"
#include "intercept/engine.hpp"
#include "policy/context.hpp"

using namespace corvd;
using namespace std::chrono_literals;

namespace {

// An optimizer whose switches the test sets, recording what the layer asks of it.
class FakeOptimizer : public gateway::Optimizer {
 public:
  gateway::TokenOptimizerSettings settings;
  std::map<std::string, mcp::CallToolResult> cache;
  std::vector<std::string> stored;
  std::map<std::string, int64_t> usage;
  std::vector<std::string> stripOffered, toonOffered;
  std::mutex mu;

  gateway::TokenOptimizerSettings Settings(std::string_view rulesetId) override {
    return rulesetId.empty() ? gateway::TokenOptimizerSettings{} : settings;
  }
  base::Result<mcp::CallToolResult> ReadMore(const base::Context&, std::string_view id, int64_t page) override {
    return mcp::CallToolResult::Text("page " + std::to_string(page) + " of " + std::string(id));
  }
  bool HasResultCache() const override { return true; }
  bool IsToolCacheable(std::string_view tool) override { return tool != "write"; }
  std::string CanonicalArgsHash(std::string_view server, std::string_view tool,
                                const boost::json::object* args) override {
    return std::string(server) + "/" + std::string(tool) + "/" + (args ? base::json::Marshal(*args) : "null");
  }
  std::optional<mcp::CallToolResult> CachedResult(const base::Context&, std::string_view key) override {
    std::lock_guard lk(mu);
    auto it = cache.find(std::string(key));
    if (it == cache.end()) return std::nullopt;
    return it->second;
  }
  void StoreResult(std::string_view, std::string_view key, const mcp::CallToolResult& r, int64_t) override {
    std::lock_guard lk(mu);
    stored.emplace_back(key);
    cache.insert_or_assign(std::string(key), r);
  }
  bool HasBudget() const override { return true; }
  base::Result<mcp::CallToolResult> EnforceBudget(const base::Context&, std::string_view, std::string_view,
                                                  mcp::CallToolResult r, int64_t tokens) override {
    auto text = r.Texts().front();
    if (static_cast<int64_t>(text.size()) / 4 <= tokens) return r;
    return mcp::CallToolResult::Text(text.substr(0, static_cast<std::size_t>(tokens * 4)));
  }
  std::optional<std::string> StripNullEmptyJSON(std::string_view text) override {
    stripOffered.emplace_back(text);
    if (text.size() < 8000) return std::nullopt;
    return std::string(7000, 'x');
  }
  std::string EncodeTOON(std::string_view text) override {
    toonOffered.emplace_back(text);
    return "toon";
  }
  void Record(std::string_view, std::string_view counter, int64_t amount) override {
    std::lock_guard lk(mu);
    if (amount > 0) usage[std::string(counter)] += amount;
  }
};

class Shaping : public corvd::testing::GatewayTest {
 protected:
  void SetUp() override {
    GatewayTest::SetUp();
    opt_ = std::make_shared<FakeOptimizer>();
    gw_->SetOptimizer(opt_);
    gw_->SetInterceptEngine(&intercept_);
    layer_ = std::make_unique<gateway::ShapingLayer>(*gw_, "fx");
    next_ = [this](const base::Context&, const mcp::CallToolRequest& req) -> base::Result<mcp::CallToolResult> {
      ++upstreamCalls_;
      seen_ = req;
      return reply_;
    };
  }
  base::Result<mcp::CallToolResult> Run(std::string_view tool, boost::json::object args = {},
                                        const base::Context* ctx = nullptr) {
    base::Context c = ctx ? *ctx : policy::WithRulesetID(ctx_, "rs1");
    return layer_->Handle(c, mcp::CallToolRequest::Make(tool, std::move(args)), next_);
  }

  intercept::InterceptionEngine intercept_{nullptr, 200ms};
  std::shared_ptr<FakeOptimizer> opt_;
  std::unique_ptr<gateway::ShapingLayer> layer_;
  mcp::ToolHandler next_;
  base::Result<mcp::CallToolResult> reply_ = mcp::CallToolResult::Text("upstream says hi");
  mcp::CallToolRequest seen_;
  int upstreamCalls_ = 0;
};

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
    gw_->IntegrityStore().SetStatus("fx", "t", c.integrity.empty() ? "approved" : c.integrity);
    if (!c.stored.empty()) {
      policy_.SetToolOverride("rs1", "fx", "t", c.stored);
    } else {
      policy_.DeleteToolOverride("rs1", "fx", "t");
    }
    base::Context ctx = policy::WithRulesetID(ctx_, "rs1");
    if (c.capability) ctx = gateway::WithCapabilities(ctx, {{"t", *c.capability}});
    int before = upstreamCalls_;
    auto r = Run("t", {}, &ctx);  // a held call times out after 200 ms
    EXPECT_EQ(upstreamCalls_ > before, c.reachesUpstream) << (r ? r->Texts().front() : r.error().Message());
  }
  policy_.SetOverride(0);
}

TEST_F(Shaping, SyntheticToolsNeverReachThePolicyStep) {
  policy_.SetOverride(2);  // lockdown
  auto r = Run("corvd_read_more", {{"response_id", "r1"}, {"page", 2}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Texts().front(), "page 2 of r1");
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
  EXPECT_EQ(opt_->stored[0], R"(fx/read/{"q":1})");
  reply_ = mcp::CallToolResult::Text("changed upstream");
  auto cached = Run("read", {{"q", 1}});
  EXPECT_EQ(cached->Texts().front(), "upstream says hi");
  EXPECT_EQ(upstreamCalls_, 1);
  EXPECT_GT(opt_->usage["save_result_cache"], 0);
  // Now the tool needs approval: the call is held (and times out) although a result is cached.
  policy_.SetToolOverride("rs1", "fx", "read", "approval");
  auto held = Run("read", {{"q", 1}});
  ASSERT_TRUE(held);
  EXPECT_TRUE(held->IsError());
  EXPECT_EQ(opt_->stored.size(), 1u);  // a refusal is never cached
  // Not cacheable: never stored.
  policy_.DeleteToolOverride("rs1", "fx", "read");
  ASSERT_TRUE(Run("write", {{"q", 1}}));
  EXPECT_EQ(opt_->stored.size(), 1u);
}

TEST_F(Shaping, NullStrippingMeetsItsThreshold) {
  opt_->settings.NullStripEnabled = true;
  reply_ = mcp::CallToolResult::Text(std::string(8000, 'n'));
  opt_->settings.NullStripThresholdTokens = 1000;
  auto r = Run("t");
  EXPECT_EQ(r->Texts().front().size(), 7000u);
  EXPECT_EQ(opt_->usage["save_null_strip"], 250);
  opt_->usage.clear();
  opt_->settings.NullStripThresholdTokens = 2001;
  r = Run("t");
  EXPECT_EQ(r->Texts().front().size(), 8000u);
  EXPECT_EQ(opt_->usage.count("save_null_strip"), 0u);
}

TEST_F(Shaping, CompactEncodingIsOfferedOnlyLargeJSONLookingTexts) {
  opt_->settings.ToonEnabled = true;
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
  reply_ = mcp::CallToolResult::Text(std::string(400, 'b'));
  auto r = Run("t");
  EXPECT_EQ(r->Texts().front().size(), 40u);
  EXPECT_EQ(opt_->usage["save_budget_trunc"], 90);
  EXPECT_EQ(opt_->usage["tool_calls"], 1);
  EXPECT_GT(opt_->usage["tokens_routed"], 0);
  // A direct client (no ruleset) is not shaped but is counted.
  opt_->usage.clear();
  base::Context direct = ctx_;
  r = Run("t", {}, &direct);
  EXPECT_EQ(r->Texts().front().size(), 400u);
  EXPECT_EQ(opt_->usage["tool_calls"], 1);
  EXPECT_EQ(opt_->usage.count("save_budget_trunc"), 0u);
}

TEST_F(Shaping, ErrorsPassUnshaped) {
  opt_->settings.NullStripEnabled = true;
  reply_ = base::Fail("upstream broke");
  auto r = Run("t");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "upstream broke");
  EXPECT_TRUE(opt_->stripOffered.empty());
  EXPECT_EQ(opt_->usage.count("tool_calls"), 0u);
}

}  // namespace
