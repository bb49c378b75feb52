// The gateway object: start-up housekeeping, scanner settings, exec sessions, per-server event
// logs, the team sub-domain and the activity envelope.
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

class GatewayObject : public corvd::testing::GatewayTest {};

TEST_F(GatewayObject, StartSweepsOldDraftsAndLoadsIntegrityStatuses) {
  AddRuleset("rs", "R");
  AddServer("srv", "Server");
  Exec(
      "INSERT INTO project_paths (id, path, ruleset_id, status, last_seen_at) VALUES "
      "('old', '/old', 'rs', 'draft', datetime('now', '-2 days')), "
      "('fresh', '/fresh', 'rs', 'draft', datetime('now', '-1 hour')), "
      "('kept', '/kept', 'rs', 'active', datetime('now', '-9 days'))");
  Exec(
      "INSERT INTO tool_integrity (id, server_id, tool_name, hash, status) VALUES ('i1', 'srv', 't', 'h', 'rejected')");
  ASSERT_TRUE(gw_->Start(ctx_, {}));
  EXPECT_EQ(Text("SELECT group_concat(id) FROM (SELECT id FROM project_paths ORDER BY id)"), "fresh,kept");
  EXPECT_EQ(gw_->IntegrityStore().GetStatus("srv", "t"), "rejected");
  EXPECT_EQ(Int("SELECT COUNT(*) FROM servers WHERE id = 'corvd-tools'"), 1);
}

TEST_F(GatewayObject, ScannerSettings) {
  auto cfg = gateway::DefaultScannerConfig();
  EXPECT_TRUE(cfg.Enabled);
  EXPECT_EQ(cfg.PatternActions.size(), 10u);
  EXPECT_EQ(cfg.PatternActions.at("AWS_ACCESS_KEY"), "block");
  EXPECT_EQ(cfg.PatternActions.at("CREDIT_CARD"), "redact");
  EXPECT_EQ(cfg.PatternActions.at("HIGH_ENTROPY_STRING"), "log");

  struct Case {
    const char* enabled;  // nullptr: no setting
    bool want;
  } cases[] = {{nullptr, true}, {"False", true}, {"0", true}, {"false", false}};
  for (const auto& c : cases) {
    Exec("DELETE FROM settings WHERE key = 'scanner_enabled'");
    if (c.enabled) {
      ASSERT_TRUE(W<db::SettingsQueries>().SetSetting(ctx_, "scanner_enabled", c.enabled));
    }
    EXPECT_EQ(gateway::loadScannerConfig(ctx_, db_->Read()).Enabled, c.want) << (c.enabled ? c.enabled : "(none)");
  }
  ASSERT_TRUE(W<db::SettingsQueries>().SetSetting(ctx_, "scanner_action_CREDIT_CARD", "block"));
  ASSERT_TRUE(W<db::SettingsQueries>().SetSetting(ctx_, "scanner_action_GITHUB_TOKEN", ""));
  ASSERT_TRUE(W<db::SettingsQueries>().SetSetting(ctx_, "scanner_action_NOT_A_PATTERN", "block"));
  auto loaded = gateway::loadScannerConfig(ctx_, db_->Read());
  EXPECT_EQ(loaded.PatternActions.at("CREDIT_CARD"), "block");
  EXPECT_EQ(loaded.PatternActions.at("GITHUB_TOKEN"), "block");
  EXPECT_FALSE(loaded.PatternActions.contains("NOT_A_PATTERN"));

  // The gateway swaps in a new scanner on reload.
  auto before = gw_->CurrentScanner();
  gw_->ReloadScannerConfig(ctx_);
  EXPECT_NE(gw_->CurrentScanner(), before);
  EXPECT_FALSE(gw_->CurrentScanner()->Cfg().Enabled);
  EXPECT_EQ(gw_->CurrentScanner()->Cfg().PatternActions.at("CREDIT_CARD"), "block");
}

TEST_F(GatewayObject, OpenExecSessionsAreReloaded) {
  Exec(
      "INSERT INTO exec_sessions (id, profile, project_root, ruleset_id, registered_at, ended_at) VALUES "
      "('e1', 'strict', '/p', 'rs', '2025-01-02T03:04:05.500Z', NULL), "
      "('e2', 'open', '/q', NULL, 'not a time', NULL), "
      "('e3', 'gone', '/r', NULL, '2025-01-01T00:00:00Z', '2025-01-01T01:00:00Z')");
  std::vector<std::string> records;
  base::log::SetSink([&](const std::string& r) {
    if (r.starts_with("{")) records.push_back(r);
  });
  gateway::Gateway g({.policy = policy_, .database = *db_, .logger = [](std::string_view) {}, .version = "1"});
  base::log::SetSink(nullptr);

  auto e1 = g.ExecSessions.Get("e1");
  ASSERT_TRUE(e1);
  EXPECT_EQ(
      base::json::Marshal(gateway::ExecSessionJSON(*e1)),
      R"({"id":"e1","profile":"strict","project_root":"/p","ruleset_id":"rs","registered_at":"2025-01-02T03:04:05.5Z"})");
  auto e2 = g.ExecSessions.Get("e2");
  ASSERT_TRUE(e2);
  EXPECT_EQ(base::json::Marshal(gateway::ExecSessionJSON(*e2)),
            R"({"id":"e2","profile":"open","project_root":"/q","registered_at":"0001-01-01T00:00:00Z"})");
  EXPECT_FALSE(g.ExecSessions.Get("e3"));
  ASSERT_EQ(records.size(), 1u);
  EXPECT_NE(records[0].find(R"("level":"INFO","msg":"exec sessions: reloaded open sessions from DB","count":2)"),
            std::string::npos)
      << records[0];

  // The same id registered again replaces the record; Range visits every record.
  g.ExecSessions.Register({.ID = "e1", .Profile = "later"});
  EXPECT_EQ(g.ExecSessions.Get("e1")->Profile, "later");
  int n = 0;
  g.ExecSessions.Range([&](const std::string&, const gateway::ExecSessionRecord&) { return ++n < 100; });
  EXPECT_EQ(n, 2);
  g.ExecSessions.Deregister("e1");
  EXPECT_FALSE(g.ExecSessions.Get("e1"));
}

TEST_F(GatewayObject, PerServerEventLogs) {
  // Without a folder nothing is written and nothing fails.
  gw_->logToolEvent("srv", "t", "ALLOW");
  EXPECT_EQ(gw_->getServerLogger("srv"), nullptr);

  auto logs = dir_ / "logs";
  auto deps = Deps();
  deps.logDir = logs.string();
  gw_ = MakeGateway(std::move(deps));
  gw_->logToolEvent("srv", "read_file", "DENY");
  gw_->logScannerEvent("srv", "read_file", "redact", {"CREDIT_CARD", "AWS_ACCESS_KEY"});
  EXPECT_EQ(gw_->getServerLogger("srv"), gw_->getServerLogger("srv"));  // opened once
  std::ifstream in(gw_->getServerLogger("srv")->Path());
  std::string all((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(all.find("] TOOL "), std::string::npos) << all;
  EXPECT_NE(all.find("decision=DENY"), std::string::npos) << all;
  EXPECT_NE(all.find("tool=read_file"), std::string::npos) << all;
  EXPECT_NE(all.find("] SCANNER "), std::string::npos) << all;
  EXPECT_NE(all.find("patterns=CREDIT_CARD,AWS_ACCESS_KEY"), std::string::npos) << all;
  EXPECT_EQ(std::filesystem::status(logs).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
}

TEST_F(GatewayObject, AnUnopenableLogIsRetriedNextTime) {
  auto blocker = dir_ / "file";
  std::ofstream(blocker) << "x";
  auto deps = Deps();
  deps.logDir = (blocker / "logs").string();
  gw_ = MakeGateway(std::move(deps));
  gw_->logToolEvent("srv", "t", "ALLOW");
  EXPECT_TRUE(Logged("gateway: serverlog open \"srv\": "));
}

TEST_F(GatewayObject, OrgSubdomainOnlyWithExactlyOneTeamToken) {
  EXPECT_EQ(gw_->resolveOrgSubdomain(), "");
  ASSERT_TRUE(W<db::TeamQueries>().UpsertTeamToken(ctx_, {.org_subdomain = "acme", .jwt = "j", .role = "member"}));
  // Kept for a second, unless a writer says it changed.
  EXPECT_EQ(gw_->resolveOrgSubdomain(), "");
  gw_->InvalidateOrgSubdomain();
  EXPECT_EQ(gw_->resolveOrgSubdomain(), "acme");
  ASSERT_TRUE(W<db::TeamQueries>().UpsertTeamToken(ctx_, {.org_subdomain = "beta", .jwt = "j", .role = "member"}));
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  EXPECT_EQ(gw_->resolveOrgSubdomain(), "");
}

TEST_F(GatewayObject, HubEnvelope) {
  gw_->sendHub("server.registered", boost::json::object{{"id", "s"}});
  ASSERT_EQ(Hub().size(), 1u);
  EXPECT_EQ(Hub()[0], R"({"data":{"id":"s"},"type":"server.registered"})");
  // Without a hub nothing is sent and nothing fails.
  gateway::Gateway bare({.policy = policy_, .logger = [](std::string_view) {}, .version = "1"});
  bare.sendHub("x", nullptr);
}

}  // namespace
