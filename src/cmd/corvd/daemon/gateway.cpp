#include "cmd/corvd/daemon/gateway.hpp"

#include <cstdio>
#include <filesystem>

#include "base/log.hpp"
#include "db/queries_settings.hpp"
#include "gateway/agent_handler.hpp"
#include "gateway/token_optimizer.hpp"

namespace fs = std::filesystem;

namespace corvd::cmd {

base::Status GatewayComponent::Start(const base::Context& ctx) {
  auto& database = uses_.store.DB();
  gateway_ = std::make_unique<gateway::Gateway>(
      uses_.policy.Engine().get(), uses_.policy.Resolver().get(), uses_.audit.Engine(), uses_.vault.SecretStore(),
      uses_.oauth.Manager(),
      // The gateway's plain lines go to standard error only, not to corvd.log: its set-up tasks may
      // still report after the log file's last line, "corvd: shutdown complete".
      [](std::string_view line) { std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data()); },
      options_.version);
  gateway_->SetLogDir((fs::path(options_.dataDir) / "logs").string());
  gateway_->SetInterceptEngine(uses_.intercept.Engine().get());
  gateway_->SetGatewayPort(options_.port);
  gateway_->SetHub([hub = uses_.activity.Hub()](std::string msg) { return hub->TryBroadcast(std::move(msg)); });
  gateway_->SetDB(&database.Write());
  // The token optimizer: its settings come from each ruleset's policy, its caches and usage
  // rows live in the store.
  gateway_->SetOptimizer(std::make_shared<gateway::TokenOptimizer>());
  // The first shim session in a folder new to this run offers it for project detection.
  gateway_->SetProjectDetector(
      [gw = gateway_.get()](const std::string& pwd, const std::string& client, const std::string& serverId) {
        gw->autoDetectProject(pwd, client, serverId);
      });
  gateway_->SetDatabase(&database);
  if (auto mode = db::SettingsQueries(database.Read()).GetSetting(ctx, "log_only_mode")) {
    gateway_->SetLogOnlyMode(*mode == "true");
  }

  // The gate identity key, created on the first start.
  if (auto keys = identity::NewCGPKeyStore((fs::path(options_.dataDir) / "cgp.pem").string()); !keys) {
    base::log::Printf("corvd: CGP key store init (non-fatal): {}", keys.error().Message());
  } else {
    cgpKeys_ = std::move(*keys);
    gateway_->SetCGPKeyStore(cgpKeys_.get());
    base::log::Printf("corvd: CGP key initialized (fingerprint: {})", cgpKeys_->Fingerprint());
  }
  if (options_.beforeStart) options_.beforeStart(*gateway_);

  // Every upstream is set up in the background, 15 s each.
  auto configs = options_.configs ? options_.configs() : std::vector<gateway::ServerConfig>{};
  if (auto st = gateway_->Start(ctx, std::move(configs)); !st)
    base::log::Printf("corvd: gateway start (non-fatal): {}", st.error().Message());
  gateway_->StartUsageRecorder(ctx);
  gateway_->StartUsageRollup(ctx);
  // Shim sessions whose shim has gone quiet (missed heartbeats, or a long silence for clients
  // without heartbeats) are ended with their upstream.
  gateway_->Agents().StartIdleSweeper(std::chrono::seconds(30), gateway::kAgentIdleLimit, gateway::kAgentQuietLimit);
  return base::Ok();
}

void GatewayComponent::EndSessions(Deadline deadline) {
  if (!gateway_ || ended_) return;
  ended_ = true;
  auto [ctx, release] = base::WithDeadline(base::Context::Background(), deadline);
  gateway_->Shutdown(ctx);
}

}  // namespace corvd::cmd
