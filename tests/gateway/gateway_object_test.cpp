// The gateway object: start-up housekeeping, scanner settings and the team sub-domain.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/log.hpp"
#include "gateway/scanner_config.hpp"
#include "gateway_fixture.hpp"
#include "scanner/scanner.hpp"
#include "serverlog/serverlog.hpp"

using namespace corvd;

namespace {

// Each test runs against the fixture's gateway on its own fresh store. Rows or settings are
// written first, then a call makes the gateway act on them: Start for housekeeping, a settings
// notification for the scanner, a lookup for the team sub-domain. The results are read back
// through SQL or through the gateway's accessors. Order matters within a test, because settings
// left by one step are what a later step expects to find.
class GatewayObject : public corvd::testing::GatewayTest {};

TEST_F(GatewayObject, StartSweepsOldDraftsAndLoadsIntegrityStatuses) {
  AddRuleset("rs", "R");
  AddServer("srv", "Server");
  // Only old drafts go: the two-day-old draft is removed and the one-hour-old one stays. The
  // active row is nine days old and survives, so age alone is not enough.
  Exec(
      "INSERT INTO project_paths (id, path, ruleset_id, status, last_seen_at) VALUES "
      "('old', '/old', 'rs', 'draft', datetime('now', '-2 days')), "
      "('fresh', '/fresh', 'rs', 'draft', datetime('now', '-1 hour')), "
      "('kept', '/kept', 'rs', 'active', datetime('now', '-9 days'))");
  Exec(
      "INSERT INTO tool_integrity (id, server_id, tool_name, hash, status) VALUES ('i1', 'srv', 't', 'h', 'rejected')");
  ASSERT_TRUE(gw_->Start(ctx_, {}));
  // The inner ORDER BY fixes the order in which group_concat sees the ids, so the string can be
  // compared exactly.
  EXPECT_EQ(Text("SELECT group_concat(id) FROM (SELECT id FROM project_paths ORDER BY id)"), "fresh,kept");
  EXPECT_EQ(gw_->Tools().IntegrityStore().GetStatus("srv", "t"), "rejected");
  EXPECT_EQ(Int("SELECT COUNT(*) FROM servers WHERE id = 'corvd-tools'"), 1);
}

TEST_F(GatewayObject, ScannerSettings) {
  auto cfg = gateway::DefaultScannerConfig();
  EXPECT_TRUE(cfg.Enabled);
  EXPECT_EQ(cfg.PatternActions.size(), 10u);
  EXPECT_EQ(cfg.PatternActions.at("AWS_ACCESS_KEY"), "block");
  EXPECT_EQ(cfg.PatternActions.at("CREDIT_CARD"), "redact");
  EXPECT_EQ(cfg.PatternActions.at("HIGH_ENTROPY_STRING"), "log");

  // Only the exact text "false" turns scanning off. "False", "0" and a missing row leave it on.
  struct Case {
    const char* enabled;  // nullptr: no setting
    bool want;
  } cases[] = {{nullptr, true}, {"False", true}, {"0", true}, {"false", false}};
  for (const auto& c : cases) {
    // Clearing the row first makes the nullptr case a missing setting. The last round leaves
    // "false" stored, which the reload check at the end relies on.
    Exec("DELETE FROM settings WHERE key = 'scanner_enabled'");
    if (c.enabled) {
      ASSERT_TRUE(W<db::SettingsQueries>().SetSetting(ctx_, "scanner_enabled", c.enabled));
    }
    EXPECT_EQ(gateway::loadScannerConfig(ctx_, db_->Read()).Enabled, c.want) << (c.enabled ? c.enabled : "(none)");
  }
  ASSERT_TRUE(W<db::SettingsQueries>().SetSetting(ctx_, "scanner_action_CREDIT_CARD", "block"));
  // An empty action does not blank the pattern's entry, which still reads "block" below.
  ASSERT_TRUE(W<db::SettingsQueries>().SetSetting(ctx_, "scanner_action_GITHUB_TOKEN", ""));
  // A setting for a name outside the known patterns must not add an entry to the map.
  ASSERT_TRUE(W<db::SettingsQueries>().SetSetting(ctx_, "scanner_action_NOT_A_PATTERN", "block"));
  auto loaded = gateway::loadScannerConfig(ctx_, db_->Read());
  EXPECT_EQ(loaded.PatternActions.at("CREDIT_CARD"), "block");
  EXPECT_EQ(loaded.PatternActions.at("GITHUB_TOKEN"), "block");
  EXPECT_FALSE(loaded.PatternActions.contains("NOT_A_PATTERN"));

  // The gateway swaps in a new scanner on reload.
  auto before = gw_->Tools().CurrentScanner();
  settings_->Notify(ctx_, {gateway::SettingsArea::Scanner});
  EXPECT_NE(gw_->Tools().CurrentScanner(), before);
  EXPECT_FALSE(gw_->Tools().CurrentScanner()->Cfg().Enabled);
  EXPECT_EQ(gw_->Tools().CurrentScanner()->Cfg().PatternActions.at("CREDIT_CARD"), "block");
}

TEST_F(GatewayObject, OrgSubdomainOnlyWithExactlyOneTeamToken) {
  EXPECT_EQ(gw_->Teams().resolveOrgSubdomain(), "");
  ASSERT_TRUE(W<db::TeamQueries>().UpsertTeamToken(ctx_, {.org_subdomain = "acme", .jwt = "j", .role = "member"}));
  // Kept for a second.
  EXPECT_EQ(gw_->Teams().resolveOrgSubdomain(), "");
  // The empty answer is kept for one second, so 1100 ms is enough for the next call to read the
  // table again.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  EXPECT_EQ(gw_->Teams().resolveOrgSubdomain(), "acme");
  // With two sub-domains stored there is no single answer, so the result goes back to empty once
  // the kept "acme" has expired.
  ASSERT_TRUE(W<db::TeamQueries>().UpsertTeamToken(ctx_, {.org_subdomain = "beta", .jwt = "j", .role = "member"}));
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  EXPECT_EQ(gw_->Teams().resolveOrgSubdomain(), "");
}

}  // namespace
