// The tool gate as a part of its own: the scanner settings it reads when built with a store,
// what it does (nothing, without failing) when built without one, and the tool lists it shapes
// for a ruleset.
#include "gateway/tool_gate.hpp"

#include <gtest/gtest.h>

#include "db/queries_settings.hpp"
#include "gateway_fixture.hpp"
#include "optimizer/optimizer.hpp"
#include "optimizer/token_optimizer.hpp"
#include "policy/context.hpp"
#include "policy/engine.hpp"
#include "scanner/scanner.hpp"

using namespace corvd;

namespace {

// Builds tool gates with and without a store and checks which scanner settings they use, what they
// write and which tools they show. The fixture holds the parts a gate is given, and Hub makes a
// sink that keeps its messages in hub_, so a test can show that none were sent. The last test goes
// through a whole gateway, where the ruleset in the context picks the optimizer policy that shapes
// the list.
class ToolGateTest : public corvd::testing::StoreTest {
 protected:
  policy::PolicyEngine policy_;
  optimizer::Optimizer optimizer_;
  gateway::IntegrityStore integrity_;
  gateway::SettingsChanged settings_;
  std::vector<std::string> hub_;
  gateway::HubSink Hub() {
    return [this](std::string m) {
      hub_.push_back(std::move(m));
      return true;
    };
  }
};

TEST_F(ToolGateTest, BuiltWithAStoreItReadsTheScannerSettings) {
  // Written before the gate is built, because building it is what reads them here.
  ASSERT_TRUE(W<db::SettingsQueries>().SetSetting(ctx_, "scanner_enabled", "false"));
  ASSERT_TRUE(W<db::SettingsQueries>().SetSetting(ctx_, "scanner_action_CREDIT_CARD", "block"));
  gateway::ToolGate gate(policy_, optimizer_, integrity_, settings_, *db_, ctx_, {}, {});
  EXPECT_FALSE(gate.CurrentScanner()->Cfg().Enabled);
  EXPECT_EQ(gate.CurrentScanner()->Cfg().PatternActions.at("CREDIT_CARD"), "block");
}

TEST_F(ToolGateTest, WithoutAStoreItKeepsTheDefaultsAndStoresNothing) {
  // The store says false, but the gate below gets a null store, so the default of enabled has to
  // stand.
  ASSERT_TRUE(W<db::SettingsQueries>().SetSetting(ctx_, "scanner_enabled", "false"));
  gateway::ToolGate gate(policy_, optimizer_, integrity_, settings_, nullptr, ctx_, {}, Hub());
  auto scanner = gate.CurrentScanner();
  EXPECT_TRUE(scanner->Cfg().Enabled);
  settings_.Notify(ctx_, {gateway::SettingsArea::Scanner});
  // The same pointer as before: the notice did not make the gate build a new scanner.
  EXPECT_EQ(gate.CurrentScanner(), scanner);

  AddServer("srv", "Server");
  gate.persistTools("srv", {corvd::testing::MakeTool("a", "first")});
  gate.LoadIntegrityStatuses(ctx_);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM tools"), 0);
  EXPECT_EQ(integrity_.GetStatus("srv", "a"), "");
  EXPECT_TRUE(hub_.empty());
  EXPECT_TRUE(gate.toolVisible("srv", "", nullptr, "a"));
}

std::vector<mcp::Tool> Tools(std::size_t n, std::size_t descBytes) {
  std::vector<mcp::Tool> tools;
  for (std::size_t i = 0; i < n; ++i)
    tools.push_back(corvd::testing::MakeTool("t" + std::to_string(i), std::string(descBytes, 'd')));
  return tools;
}

TEST_F(ToolGateTest, GatewayShapesItsToolListsForTheRuleset) {
  policy::PolicyEngine policy;
  auto opt = std::make_shared<optimizer::TokenOptimizer>();
  gateway::Gateway gw(
      {.policy = policy, .database = *db_, .logger = [](std::string_view) {}, .version = "t", .optimizer = opt});
  AddRuleset("rs", "RS");
  Exec(
      "INSERT INTO token_optimizer_policies (id, name, lazy_loading_enabled, lazy_tool_threshold, budget_enabled, "
      "desc_limit_enabled, desc_limit_chars) VALUES ('p1', 'P', 1, 2, 1, 1, 50)");
  Exec("UPDATE rulesets SET token_optimizer_policy_id = 'p1' WHERE id = 'rs'");
  auto ctx = policy::WithRulesetID(ctx_, "rs");
  // Three tools exceed the threshold of 2 and 300 bytes of description exceed the limit of 50, so
  // both kinds of saving take effect.
  auto tools = gw.Tools().filterTools(ctx, "srv", Tools(3, 300));
  std::vector<std::string> names;
  for (const auto& t : tools) names.emplace_back(t.Name());
  EXPECT_EQ(names, (std::vector<std::string>{"t0", "t1", "t2", "corvd_get_tool_schema", "corvd_read_more"}));
  // Index 3 is the added corvd_get_tool_schema, so the description limit reaches the added tools
  // too. The bytes are a UTF-8 ellipsis, the sign of a cut.
  EXPECT_TRUE(tools[3].Description().ends_with("\xE2\x80\xA6"));
  auto totals = opt->UsageTotals();
  EXPECT_GT(totals["save_lazy_load"], 0);
  EXPECT_GT(totals["save_desc_limit"], 0);
  // The total is the sum of these two savings, so a third kind counted in this call would break
  // the equality.
  EXPECT_EQ(totals["tokens_saved"], totals["save_lazy_load"] + totals["save_desc_limit"]);
  // A direct client (no ruleset) gets the list unshaped.
  EXPECT_EQ(gw.Tools().filterTools(ctx_, "srv", Tools(3, 300)).size(), 3u);
}

}  // namespace
