#include "cmd/corvd/daemon/gateway.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "base/log.hpp"
#include "cmd/corvd/daemon/control_plane.hpp"
#include "db/queries_settings.hpp"
#include "optimizer/token_optimizer.hpp"

namespace fs = std::filesystem;

namespace corvd::cmd {

namespace {

// CORVD_SETUP_TIMEOUT: seconds one upstream's set-up may take, for a machine whose package
// runner downloads slower than the default allows; anything but a positive number keeps it.
std::chrono::nanoseconds SetupTimeout() {
  const char* v = std::getenv("CORVD_SETUP_TIMEOUT");
  if (v == nullptr || *v == '\0') return gateway::kSetupTimeout;
  char* end = nullptr;
  long secs = std::strtol(v, &end, 10);
  if (*end != '\0' || secs <= 0 || secs > 3600) return gateway::kSetupTimeout;
  return std::chrono::seconds(secs);
}

}  // namespace

base::Status GatewayComponent::Start(const base::Context& ctx) {
  auto& database = uses_.store.DB();
  // The gate identity key, created on the first start.
  if (auto keys = identity::NewCGPKeyStore((fs::path(options_.dataDir) / "cgp.pem").string()); !keys) {
    base::log::Printf("corvd: CGP key store init (non-fatal): {}", keys.error().Message());
  } else {
    cgpKeys_ = std::move(*keys);
    base::log::Printf("corvd: CGP key initialized (fingerprint: {})", cgpKeys_->Fingerprint());
  }
  auto logOnly = db::SettingsQueries(database.Read()).GetSetting(ctx, "log_only_mode");

  gateway_ = std::make_unique<gateway::Gateway>(gateway::Dependencies{
      .policy = *uses_.policy.Engine(),
      .resolver = uses_.policy.Resolver().get(),
      .audit = uses_.audit.Engine(),
      .secrets = uses_.vault.SecretStore(),
      .oauth = uses_.oauth.Manager(),
      .intercept = uses_.intercept.Engine().get(),
      .cgpKeys = cgpKeys_.get(),
      .database = database,
      .dbWrite = database.Write(),
      // The gateway's plain lines go to standard error only, not to corvd.log: its set-up tasks may
      // still report after the log file's last line, "corvd: shutdown complete".
      .logger =
          [](std::string_view line) { std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data()); },
      .version = options_.version,
      .hub = [hub = uses_.activity.Hub()](std::string msg) { return hub->TryBroadcast(std::move(msg)); },
      .logDir = (fs::path(options_.dataDir) / "logs").string(),
      // The token optimizer: its settings come from each ruleset's policy, its caches and usage
      // rows live in the store.
      .optimizer = std::make_shared<optimizer::TokenOptimizer>(),
      .execSessions = uses_.execSessions,
      .integrity = uses_.integrity,
      .settingsChanged = uses_.settingsChanged,
      // The first shim session in a folder new to this run offers it for project detection.
      .detectProjects = true,
      .setupTimeout = SetupTimeout(),
      .port = options_.port,
      .logOnly = logOnly && *logOnly == "true",
  });
  controlPlane_ = BuildControlPlane({.gateway = *gateway_,
                                     .database = database,
                                     .policy = *uses_.policy.Engine(),
                                     .intercept = uses_.intercept.Engine().get(),
                                     .oauth = uses_.oauth.Manager()},
                                    options_.version);

  // Every upstream is set up in the background, a bounded number at a time; the gateway's own
  // tasks run until it goes.
  auto configs = options_.configs ? options_.configs() : std::vector<gateway::ServerConfig>{};
  if (auto st = gateway_->Start(ctx, std::move(configs)); !st)
    base::log::Printf("corvd: gateway start (non-fatal): {}", st.error().Message());
  return base::Ok();
}

void GatewayComponent::EndSessions(Deadline deadline) {
  if (!gateway_ || ended_) return;
  ended_ = true;
  auto [ctx, release] = base::WithDeadline(base::Context::Background(), deadline);
  gateway_->Shutdown(ctx);
}

}  // namespace corvd::cmd
