// The tool gate as a part of its own: the scanner settings it reads when built with a store,
// and what it does (nothing, without failing) when built without one.
#include "gateway/tool_gate.hpp"

#include <gtest/gtest.h>

#include "db/queries_settings.hpp"
#include "gateway/optimizer.hpp"
#include "gateway_fixture.hpp"
#include "policy/engine.hpp"
#include "scanner/scanner.hpp"

using namespace corvd;

namespace {

class ToolGateTest : public corvd::testing::StoreTest {
 protected:
  policy::PolicyEngine policy_;
  gateway::Optimizer optimizer_;
  std::vector<std::string> hub_;
  gateway::HubSink Hub() {
    return [this](std::string m) {
      hub_.push_back(std::move(m));
      return true;
    };
  }
};

TEST_F(ToolGateTest, BuiltWithAStoreItReadsTheScannerSettings) {
  ASSERT_TRUE(W<db::SettingsQueries>().SetSetting(ctx_, "scanner_enabled", "false"));
  ASSERT_TRUE(W<db::SettingsQueries>().SetSetting(ctx_, "scanner_action_CREDIT_CARD", "block"));
  gateway::ToolGate gate(policy_, optimizer_, *db_, ctx_, {}, {});
  EXPECT_FALSE(gate.CurrentScanner()->Cfg().Enabled);
  EXPECT_EQ(gate.CurrentScanner()->Cfg().PatternActions.at("CREDIT_CARD"), "block");
}

TEST_F(ToolGateTest, WithoutAStoreItKeepsTheDefaultsAndStoresNothing) {
  ASSERT_TRUE(W<db::SettingsQueries>().SetSetting(ctx_, "scanner_enabled", "false"));
  gateway::ToolGate gate(policy_, optimizer_, nullptr, ctx_, {}, Hub());
  auto scanner = gate.CurrentScanner();
  EXPECT_TRUE(scanner->Cfg().Enabled);
  gate.ReloadScannerConfig(ctx_);
  EXPECT_EQ(gate.CurrentScanner(), scanner);

  AddServer("srv", "Server");
  gate.persistTools("srv", {corvd::testing::MakeTool("a", "first")});
  gate.LoadIntegrityStatuses(ctx_);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM tools"), 0);
  EXPECT_EQ(gate.IntegrityStore().GetStatus("srv", "a"), "");
  EXPECT_TRUE(hub_.empty());
  EXPECT_TRUE(gate.toolVisible("srv", "", nullptr, "a"));
}

}  // namespace
