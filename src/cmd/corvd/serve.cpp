#include "cmd/corvd/serve.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "audit/engine.hpp"
#include "base/files.hpp"
#include "base/log.hpp"
#include "base/process.hpp"
#include "cmd/corvd/datadir.hpp"
#include "cmd/corvd/release_check.hpp"
#include "cmd/corvd/startup_discovery.hpp"
#include "cmd/corvd/startup_helpers.hpp"
#include "cmd/corvd/stop_signal.hpp"
#include "db/db.hpp"
#include "configwriter/project_sync.hpp"
#include "db/queries.hpp"
#include "gateway/agent_handler.hpp"
#include "gateway/cgp_keys.hpp"
#include "gateway/gateway.hpp"
#include "gateway/server_configs.hpp"
#include "http/server.hpp"
#include "hub/audit_forwarder.hpp"
#include "intercept/engine.hpp"
#include "migrate/migrate.hpp"
#include "notify/notifier.hpp"
#include "oauth/manager.hpp"
#include "platform/paths.hpp"
#include "platform/platform.hpp"
#include "registry/registry.hpp"
#include "policy/engine.hpp"
#include "policy/resolver.hpp"
#include "secrets/keyfile.hpp"
#include "secrets/store.hpp"
#include "server/crosssite.hpp"
#include "server/server.hpp"
#include "socketpath/socketpath.hpp"

namespace fs = std::filesystem;

namespace corvd::cmd {
namespace {

constexpr int64_t kLogMaxBytes = 10 * 1024 * 1024;
constexpr int kLogBackups = 2;
constexpr auto kShutdownDeadline = std::chrono::seconds(10);

// A fatal stop of the start-up: the message through the log and status 1.
int Fatal(const std::string& message) {
  base::log::Line(message);
  return 1;
}

// A component whose subsystem has not landed yet: its step is passed over with its own line.
void NotYet(std::string_view line) { base::log::Printf("{}: not available yet", line); }

std::pair<std::string, uint16_t> SplitHostPort(const std::string& addr) {
  auto colon = addr.rfind(':');
  std::string host = addr.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return {host, static_cast<uint16_t>(std::atoi(addr.c_str() + colon + 1))};
}

}  // namespace

int RunDaemon(const DaemonFlags& flags) {
  // 1. Bind address.
  std::string bindAddr = computeBindAddr(flags.bindAddr, flags.port, platform::DetectWSL2());

  // 2-6. Data folder, lock, log.
  auto home = platform::HomeDir();
  if (!home) return Fatal("corvd: could not determine home directory: " + home.error().Message());
  std::string dataDir = (fs::path(*home) / ".corvd").string();
  if (auto st = base::MkdirAll(dataDir, 0700); !st) return Fatal("corvd: create data dir: " + st.error().Message());
  std::string dbPath = (fs::path(dataDir) / "corvd.db").string();
  std::string lockPath = (fs::path(dataDir) / "corvd.lock").string();
  std::string portPath = (fs::path(dataDir) / "corvd.port").string();

  auto release = acquireSingletonLock(lockPath);
  if (!release) {
    std::string port = ReadPortFile(portPath);
    if (!port.empty()) {
      std::fprintf(stderr, "corvd %s listening on http://localhost:%s/\n", CORVD_VERSION, port.c_str());
      std::fprintf(stderr, "corvd: already running on port %s — exiting\n", port.c_str());
      return 0;
    }
    return Fatal("corvd: another instance is already running (lock: " + lockPath + ")");
  }
  struct Unlock {
    std::function<void()> fn;
    ~Unlock() {
      base::log::CloseFile();
      fn();
    }
  } unlock{*release};
  if (auto st = base::log::AddFile((fs::path(dataDir) / "corvd.log").string(), kLogMaxBytes, kLogBackups); !st)
    base::log::Printf("corvd: log file unavailable (non-fatal): {}", st.error().Message());

  // 7. Stop signal.
  StopSignal stop;
  const base::Context& ctx = stop.Context();

  // 8-9. Database and migrations.
  auto database = db::Open(ctx, dbPath);
  if (!database) return Fatal("corvd: open database: " + database.error().Message());
  if (auto st = migrate::RunMigrations((*database)->Write()); !st)
    return Fatal("corvd: run migrations: " + st.error().Message());

  // 10. The built-in control-plane server row.
  std::string executable = base::ExecutablePath().value_or("");
  if (!executable.empty()) {
    if (auto st = ensureCorvendalServer(ctx, **database, executable); !st)
      base::log::Printf("corvd: seed corvendal server entry (non-fatal): {}", st.error().Message());
  }

  // 11-30. Vault, catalogue, discovery, probes, engines: their subsystems join here.
  // 11. Vault key and secret store; without a key the daemon runs without both.
  std::unique_ptr<secrets::SecretStore> secretStore;
  std::string vaultKeyPath = (fs::path(dataDir) / "vault.key").string();
  if (auto key = secrets::LoadOrDeriveKey(vaultKeyPath); !key) {
    base::log::Printf("corvd: init vault key (non-fatal): {}", key.error().Message());
  } else {
    secretStore = std::make_unique<secrets::SecretStore>((*database)->Write(), *key);
    secrets::Wipe(*key);
    base::log::Printf("corvd: vault initialized ({})", vaultKeyPath);
  }

  // 12-21. Server inventory; client discovery, its servers saved; repair of client and
  // project files; probes of the discovered stdio servers. (The catalogue store joins here.)
  auto inventory = std::make_shared<registry::Registry>(**database, secretStore.get());
  discovery::DiscoveryResult discovered = discoverRepairAndProbe(ctx, **database, *inventory, executable, flags.port);

  // 22. Policy engine, loaded from the read pool.
  auto& readPool = (*database)->Read();
  auto& writePool = (*database)->Write();
  auto policyEngine = std::make_shared<policy::PolicyEngine>();
  if (auto st = policyEngine->LoadFromDB(ctx, readPool); !st)
    base::log::Printf("corvd: policy engine load (non-fatal): {}", st.error().Message());
  if (auto st = policyEngine->LoadRulesetsFromDB(ctx, readPool); !st)
    base::log::Printf("corvd: policy engine ruleset load (non-fatal): {}", st.error().Message());
  if (auto st = policyEngine->LoadToolOverridesFromDB(ctx, readPool); !st)
    base::log::Printf("corvd: policy engine tool overrides load (non-fatal): {}", st.error().Message());

  // 23. Ruleset resolver.
  auto resolver = std::make_shared<policy::RulesetResolver>();
  if (auto st = resolver->LoadFromDB(ctx, readPool); !st)
    base::log::Printf("corvd: ruleset resolver load (non-fatal): {}", st.error().Message());
  if (auto st = resolver->LoadBindingsFromDB(ctx, readPool); !st)
    base::log::Printf("corvd: resolver bindings load (non-fatal): {}", st.error().Message());

  // 24. Audit engine; what it cannot queue goes to the spill file.
  std::string spillPath = (fs::path(dataDir) / "audit-spill.jsonl").string();
  std::unique_ptr<audit::AuditEngine> auditEngine;
  if (auto made = audit::NewAuditEngine(&writePool, spillPath, 10000, audit::NewJSONLogger()); !made) {
    base::log::Printf("corvd: create audit engine (non-fatal): {}", made.error().Message());
  } else {
    auditEngine = std::move(*made);
    auditEngine->Start(ctx);
    base::log::Printf("corvd: audit engine started (spill: {})", spillPath);
  }

  // 25. Activity hub, and the audit forwarder that feeds it. Both end with the stop signal.
  auto activityHub = std::make_shared<hub::Hub>(notify::Desktop());
  std::thread([activityHub, ctx] { activityHub->Run(ctx); }).detach();
  if (auditEngine) {
    auto entries = std::make_shared<audit::EntryQueue>(hub::kQueueCapacity);
    auditEngine->Subscribe(entries);
    std::thread([entries, activityHub, ctx] { hub::ForwardAudit(ctx, *entries, *activityHub); }).detach();
  }

  // 26. The gateway's upstream configurations from the servers rows.
  std::vector<gateway::ServerConfig> gatewayConfigs;
  if (auto rows = db::Queries(readPool).ListServers(ctx); !rows) {
    base::log::Printf("corvd: build gateway configs (non-fatal): list servers for gateway: {}", rows.error().Message());
  } else {
    gatewayConfigs = gateway::BuildGatewayConfigs(*rows);
  }

  // 27. Vault references of the stored servers that name no stored secret: warned about now
  // rather than failing at call time.
  std::vector<std::string> vaultWarnings;
  if (secretStore) {
    auto servers = db::Queries((*database)->Read()).ListServers(ctx);
    auto maps = servers ? secrets::ServerReferenceMaps(*servers) : std::vector<secrets::EnvMap>{};
    if (!maps.empty()) {
      if (auto warnings = secretStore->ValidateEnvMaps(base::Context::Background(), maps); !warnings) {
        base::log::Printf("corvd: vault validation error (non-fatal): {}", warnings.error().Message());
      } else {
        for (const auto& w : *warnings) base::log::Printf("corvd: VAULT WARNING: {}", w);
        vaultWarnings = std::move(*warnings);
      }
    }
  }

  // 28. OAuth tokens of upstream servers, only with the secret store as their vault.
  std::unique_ptr<oauth::OAuthStore> oauthStore;
  std::unique_ptr<oauth::OAuthManager> oauthManager;
  if (secretStore) {
    oauthStore = std::make_unique<oauth::OAuthStore>((*database)->Write(), *secretStore);
    oauthManager = std::make_unique<oauth::OAuthManager>(*oauthStore);
    oauthManager->StartRefreshers(base::Context::Background(), std::nullopt);
    base::log::Line("corvd: oauth manager started");
  }

  // 29-30. Interception engine with the approval time-out; approvals left open by earlier runs.
  auto interceptor = std::make_shared<intercept::InterceptionEngine>(
      &writePool, intercept::ApprovalTimeoutFromSetting(ctx, readPool));
  interceptor->SweepStaleOnStartup(ctx, writePool);

  // 31. Clients' restart flags.
  (void)db::Queries((*database)->Write()).ClearAllRestartFlags(ctx);

  // Outlives the gateway, which signs with it.
  std::unique_ptr<gateway::CGPKeyStore> cgpKeys;
  // 32. The gateway, handed the engines; its plain lines go to standard error.
  auto gw = std::make_unique<gateway::Gateway>(
      policyEngine.get(), resolver.get(), auditEngine.get(), secretStore.get(), oauthManager.get(),
      [](std::string_view line) { std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data()); },
      CORVD_VERSION);
  gw->SetLogDir((fs::path(dataDir) / "logs").string());
  gw->SetInterceptEngine(interceptor.get());
  gw->SetGatewayPort(flags.port);
  gw->SetHub([activityHub](std::string msg) { return activityHub->TryBroadcast(std::move(msg)); });
  gw->SetDB(&writePool);
  gw->SetDatabase(database->get());
  if (auto mode = db::Queries(readPool).GetSetting(ctx, "log_only_mode")) gw->SetLogOnlyMode(*mode == "true");

  // 33. The gate identity key, created on the first start.
  if (auto keys = gateway::NewCGPKeyStore((fs::path(dataDir) / "cgp.pem").string()); !keys) {
    base::log::Printf("corvd: CGP key store init (non-fatal): {}", keys.error().Message());
  } else {
    cgpKeys = std::move(*keys);
    gw->SetCGPKeyStore(cgpKeys.get());
    base::log::Printf("corvd: CGP key initialized (fingerprint: {})", cgpKeys->Fingerprint());
  }
  // 35. The control plane joins here.
  NotYet("corvd: control plane (non-fatal)");

  // 34. Every upstream is set up in the background, 15 s each.
  if (auto st = gw->Start(ctx, std::move(gatewayConfigs)); !st)
    base::log::Printf("corvd: gateway start (non-fatal): {}", st.error().Message());
  // Shim sessions whose shim has gone quiet are ended with their upstream.
  gw->Agents().StartIdleSweeper(std::chrono::seconds(30), gateway::kAgentIdleLimit);

  // 36. REST server and router.
  server::Deps deps;
  deps.addr = bindAddr;
  deps.version = CORVD_VERSION;
  deps.dataDir = dataDir;
  deps.database = database->get();
  deps.mountGatewayRoutes = [g = gw.get()](http::Router& r) { g->MountRoutes(r); };
  deps.gateway = gw.get();
  deps.discoveryWarnings = discovered.Warnings;
  deps.clientDiscoveryStates = discovered.ClientStates;
  deps.discoveryWarnings.insert(deps.discoveryWarnings.end(), vaultWarnings.begin(), vaultWarnings.end());
  deps.registry = inventory;
  auto projectSync = std::make_shared<configwriter::ProjectSync>(**database);
  deps.projectSync = projectSync;
  deps.secretStore = secretStore.get();
  deps.oauthManager = oauthManager.get();
  deps.hub = activityHub;
  auto [router, rest] = server::New(std::move(deps));

  // 37. One-shot tasks.
  std::thread([db = database->get()] { checkAutoUpdate(CORVD_VERSION, *db); }).detach();
  // Joined before the store closes, which the sync uses to the end.
  std::jthread startupSync([projectSync, ctx] { projectSync->StartupSync(ctx); });

  // 38-39. HTTP server and TCP listener.
  http::ServerOptions opts;
  opts.readTimeout = std::chrono::seconds(15);
  opts.idleTimeout = std::chrono::seconds(60);
  opts.baseContext = ctx;
  bool wsl2 = platform::DetectWSL2();
  opts.acceptHook = server::SameUserOnly(wsl2 ? platform::GatewayIP() : "");
  http::Server httpServer(router->AsHandler(), opts);
  auto [host, port] = SplitHostPort(bindAddr);
  auto listening = httpServer.ListenTCP(host, port);
  if (!listening) return Fatal("corvd: failed to start: port " + std::to_string(flags.port) + " is already in use");

  // 40-42. Publish the port.
  gw->SetGatewayPort(listening->port);
  rest->SetListenAddr(listening->address);
  (void)WritePortFile(portPath, listening->port);
  base::log::Printf("corvd {} listening on http://localhost:{}/", CORVD_VERSION, listening->port);
  base::log::Printf("Dashboard: http://localhost:{}/ui/", listening->port);

  // 44. The local socket.
  std::string socketPath = socketpath::Resolve();
  bool socketOpen = false;
  if (auto st = httpServer.ListenUnix(socketPath); !st) {
    base::log::Printf("corvd: unix socket unavailable (TCP only): {}", st.error().Message());
  } else {
    socketOpen = true;
    base::log::Printf("corvd: unix socket: {}", socketPath);
    ::setenv("CORVD_SOCKET_PATH", socketPath.c_str(), 1);
  }

  // 45-46. Side tasks.
  std::function<void()> stopTray;
  if (!flags.noTray) stopTray = startTrayHelper(listening->port);
  if (!flags.noBrowser) openBrowser(listening->port);

  // 47. Wait for the stop signal, then shut down in order.
  ctx.Wait();
  if (stopTray) stopTray();
  stop.Unsubscribe();
  base::log::Line("corvd: shutting down...");
  auto deadline = std::chrono::steady_clock::now() + kShutdownDeadline;
  // Sign-ins still waiting for their browser callback end here.
  if (oauthManager) oauthManager->Shutdown();
  {
    auto [shutdownCtx, release] = base::WithDeadline(base::Context::Background(), deadline);
    gw->Shutdown(shutdownCtx);
  }
  if (auto st = httpServer.Shutdown(deadline); !st) base::log::Printf("corvd: shutdown error: {}", st.error().Message());
  if (socketOpen) ::unlink(socketPath.c_str());
  ::unlink(portPath.c_str());
  // The flush task drains the queue once the stop signal fired; wait for it before the store goes.
  if (startupSync.joinable()) startupSync.join();
  // Background work of REST handlers (probes, project syncs) uses the store to its end.
  if (!rest->WaitBackground(deadline)) base::log::Line("corvd: background tasks still running at shutdown");
  if (auditEngine) {
    if (auto st = auditEngine->Close(); !st) base::log::Printf("corvd: close audit engine: {}", st.error().Message());
  }
  if (auto st = (*database)->Close(); !st) base::log::Printf("corvd: close database: {}", st.error().Message());
  base::log::Line("corvd: shutdown complete");
  return 0;
}

}  // namespace corvd::cmd
