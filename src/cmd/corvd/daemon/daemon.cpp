#include "cmd/corvd/daemon/daemon.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "base/files.hpp"
#include "base/lifecycle.hpp"
#include "base/log.hpp"
#include "base/process.hpp"
#include "base/stop_cause.hpp"
#include "cmd/corvd/daemon/activity.hpp"
#include "cmd/corvd/daemon/audit.hpp"
#include "cmd/corvd/daemon/catalogue.hpp"
#include "cmd/corvd/daemon/desktop_helpers.hpp"
#include "cmd/corvd/daemon/discovery.hpp"
#include "cmd/corvd/daemon/gateway.hpp"
#include "cmd/corvd/daemon/http_front.hpp"
#include "cmd/corvd/daemon/intercept.hpp"
#include "cmd/corvd/daemon/oauth.hpp"
#include "cmd/corvd/daemon/policy.hpp"
#include "cmd/corvd/daemon/rest.hpp"
#include "cmd/corvd/daemon/startup_writes.hpp"
#include "cmd/corvd/daemon/store.hpp"
#include "cmd/corvd/daemon/vault.hpp"
#include "cmd/corvd/datadir.hpp"
#include "cmd/corvd/exec_cmd.hpp"
#include "cmd/corvd/release_check.hpp"
#include "cmd/corvd/startup_helpers.hpp"
#include "cmd/corvd/store_fault.hpp"
#include "configwriter/project_sync.hpp"
#include "controlplane/seed.hpp"
#include "db/queries_clients.hpp"
#include "db/queries_exec_sessions.hpp"
#include "db/queries_servers.hpp"
#include "db/queries_settings.hpp"
#include "db/store_check.hpp"
#include "gateway/agent_handler.hpp"
#include "gateway/exec_sessions.hpp"
#include "gateway/gateway.hpp"
#include "gateway/housekeeping.hpp"
#include "gateway/integrity.hpp"
#include "gateway/server_configs.hpp"
#include "gateway/settings_changed.hpp"
#include "notify/notify.hpp"
#include "platform/limits.hpp"
#include "platform/paths.hpp"
#include "platform/platform.hpp"
#include "secrets/store.hpp"
#include "server/crosssite.hpp"
#include "server/sandboxed_peer.hpp"
#include "socketpath/socketpath.hpp"
#include "team/team_service.hpp"

namespace fs = std::filesystem;

namespace corvd::cmd {
namespace {

constexpr int64_t kLogMaxBytes = int64_t{10} * 1024 * 1024;
constexpr int kLogBackups = 2;
// One limit for the whole shutdown: the gateway's sessions and the HTTP server's drain share it.
constexpr auto kShutdownDeadline = std::chrono::seconds(10);

// A fatal stop of the start-up: the message through the log and status 1.
int Fatal(const std::string& message) {
  base::log::Line(message);
  return 1;
}

std::string InDataDir(const std::string& dataDir, const char* name) {
  return (fs::path(dataDir) / name).string();
}

struct Setting {
  DaemonFlags flags;
  std::string bindAddr;
  std::string dataDir;
  std::string executable;  // "" when unknown
  // The TCP listener failed for good.
  std::function<void(const base::Error&)> onServeError;
};

}  // namespace

// The daemon's components, declared in start order: each adds itself to the lifecycle when it
// is constructed, and the lifecycle stops them last first. A component uses only those declared
// before it, so whatever it uses is still up while it stops: the store, first here, closes after
// every user of it has stopped.
struct Daemon::Components {
  explicit Components(const Setting& s);

  Setting setting;
  // Handed from the start-up's steps to the components after them.
  std::vector<gateway::ServerConfig> gatewayConfigs;
  std::vector<std::string> vaultWarnings;
  std::shared_ptr<configwriter::ProjectSync> projectSync;
  // What the gateway shares with the REST handlers: the handlers (and the sweep of killed exec
  // sessions) write them, the gateway's parts read them.
  std::shared_ptr<gateway::ExecSessionRegistry> execSessions = std::make_shared<gateway::ExecSessionRegistry>();
  std::shared_ptr<gateway::IntegrityStore> integrity = std::make_shared<gateway::IntegrityStore>();
  std::shared_ptr<gateway::SettingsChanged> settingsChanged = std::make_shared<gateway::SettingsChanged>();

  base::Lifecycle lifecycle;
  StoreComponent store;
  StartupWrites startupWrites;
  base::Stage seedControlPlaneRow;
  VaultComponent vault;
  CatalogueComponent catalogue;
  DiscoveryComponent discovery;
  base::Stage discoveryRepairs;
  PolicyComponent policy;
  AuditComponent audit;
  ActivityComponent activity;
  base::Stage upstreamConfigs;
  OAuthComponent oauth;
  InterceptComponent intercept;
  base::Stage clearRestartFlags;
  GatewayComponent gw;
  RestComponent rest;
  // Cleans up after exec sessions that were killed, once their process is gone.
  base::Task execSweep;
  base::Stage catalogueUpdater;
  ReleaseCheck releaseCheck;
  base::Task startupSync;
  base::Stage settleStartupWrites;
  HttpFront front;
  // After the front: clients are served while the slowest server answers its probe.
  base::Task startupProbes;
  // Stops only, placed so that they run before the front drains: the gateway's sessions and the
  // sign-ins waiting for their browser callback hold requests open. Sign-ins are cancelled first.
  base::Stage endUpstreamSessions;
  base::Stage cancelSignIns;
  TrayHelperComponent tray;
  BrowserOpenerComponent browser;

 private:
  base::Status SeedControlPlaneRow(const base::Context& ctx);
  base::Status BuildUpstreamConfigs(const base::Context& ctx);
  void SweepKilledExecSessions(const base::Context& ctx);
  server::Deps RestDeps();
  HttpFront::Options FrontOptions();
};

Daemon::Components::Components(const Setting& s)
    : setting(s),
      store(lifecycle, InDataDir(s.dataDir, "corvd.db")),
      startupWrites(lifecycle, store),
      seedControlPlaneRow(lifecycle,
                          [this](const base::Context& ctx) {
                            startupWrites.Run(ctx, "seed the control plane", [this](const base::Context& c) {
                              (void)SeedControlPlaneRow(c);
                              // Run again after the policy engine loaded: it reads the modes anew.
                              if (const auto& engine = policy.Engine())
                                (void)engine->LoadToolOverridesFromDB(c, store.DB().Read());
                            });
                            return base::Ok();
                          }),
      vault(lifecycle, store, InDataDir(s.dataDir, "vault.key")),
      catalogue(lifecycle, store),
      discovery(lifecycle, store, vault, s.executable, s.flags.port),
      discoveryRepairs(lifecycle,
                       [this](const base::Context& ctx) {
                         // Discovery ran and wrote what it could; on a locked store its writes are
                         // done again once it takes them.
                         if (startupWrites.Locked())
                           startupWrites.Later("discovery's repairs",
                                               [this](const base::Context& c) { discovery.RepairAgain(c); });
                         return base::Ok();
                       }),
      policy(lifecycle, store),
      audit(lifecycle, store, InDataDir(s.dataDir, "audit-spill.jsonl")),
      activity(lifecycle, audit),
      upstreamConfigs(lifecycle, [this](const base::Context& ctx) { return BuildUpstreamConfigs(ctx); }),
      oauth(lifecycle, store, vault),
      intercept(lifecycle, store),
      clearRestartFlags(lifecycle,
                        [this](const base::Context& ctx) {
                          // A failure leaves the flags as they were; nothing depends on it.
                          startupWrites.Run(ctx, "clear restart flags", [this](const base::Context& c) {
                            (void)db::ClientQueries(store.DB().Write()).ClearAllRestartFlags(c);
                          });
                          return base::Ok();
                        }),
      gw(lifecycle, {store, policy, audit, vault, oauth, intercept, activity, execSessions, integrity, settingsChanged},
         {.dataDir = s.dataDir,
          .port = s.flags.port,
          .version = CORVD_VERSION,
          .configs = [this] { return std::move(gatewayConfigs); }}),
      rest(lifecycle, [this] { return RestDeps(); }),
      execSweep(lifecycle, [this](const base::Context& ctx) { SweepKilledExecSessions(ctx); }),
      catalogueUpdater(
          lifecycle,
          [this](const base::Context& ctx) {
            catalogue.Get()->cdnUpdater().Start(ctx);
            return base::Ok();
          },
          [this](base::Component::Deadline) { catalogue.Get()->cdnUpdater().Stop(); }),
      releaseCheck(lifecycle, CORVD_VERSION, ReleaseEndpoint(),
                   StoreSettingReader([this]() -> db::DB& { return store.DB(); }),
                   StoreSettingWriter([this]() -> db::DB& { return store.DB(); }), notify::Notify),
      startupSync(lifecycle,
                  [this](const base::Context& ctx) {
                    projectSync->StartupSync(ctx);
                    projectSync->WatchProjectFolders(ctx);
                  }),
      settleStartupWrites(lifecycle,
                          [this](const base::Context& ctx) {
                            // The gateway's housekeeping of the servers table, done at its start,
                            // is done again too: the scrub moves plaintext credentials to the vault.
                            startupWrites.Later("servers' housekeeping", [this](const base::Context& c) {
                              auto logLine = [](std::string_view line) { base::log::Line(line); };
                              gateway::EnsureNativeToolsRow(c, store.DB(), logLine);
                              if (auto* secretStore = vault.SecretStore())
                                (void)gateway::ScrubPlaintextCredentials(c, store.DB(), *secretStore, logLine);
                            });
                            startupWrites.Settle(ctx);
                            return base::Ok();
                          }),
      front(lifecycle, FrontOptions()),
      startupProbes(lifecycle,
                    [this](const base::Context& ctx) {
                      discovery.Probe(ctx, [gateway = gw.Get()](const base::Context& c, const std::string& id) {
                        if (gateway == nullptr) return;
                        // Bounded by one set-up, so a probe never waits for ever.
                        auto [wait, release] = base::WithTimeout(c, gateway::kSetupTimeout);
                        gateway->Upstreams().WaitSetUp(wait, id);
                        release();
                      });
                    }),
      // The start-up's background tasks (the probe waits on the gateway's set-ups and saves into
      // the store; the project sync and the exec sweep write it) end first, so that nothing of
      // them or of the gateway is left running when the gateway reports its shutdown.
      endUpstreamSessions(lifecycle, {},
                          [this](base::Component::Deadline d) {
                            startupWrites.Stop(d);
                            startupProbes.Stop(d);
                            startupSync.Stop(d);
                            execSweep.Stop(d);
                            gw.EndSessions(d);
                          }),
      cancelSignIns(lifecycle, {}, [this](base::Component::Deadline) { oauth.CancelSignIns(); }),
      tray(lifecycle, !s.flags.noTray, [this] { return front.Port(); }),
      browser(lifecycle, !s.flags.noBrowser, [this] { return front.Port(); }) {}

base::Status Daemon::Components::SeedControlPlaneRow(const base::Context& ctx) {
  // Before the policy engine loads the modes, so that it enforces what get_tool_state reports.
  if (auto st = controlplane::SeedCommandToolModes(ctx, store.DB()); !st)
    base::log::Printf("corvd: seed control-plane tool modes (non-fatal): {}", st.error().Message());
  if (setting.executable.empty()) return base::Ok();
  if (auto st = ensureCorvendalServer(ctx, store.DB(), setting.executable); !st)
    base::log::Printf("corvd: seed corvendal server entry (non-fatal): {}", st.error().Message());
  return base::Ok();
}

base::Status Daemon::Components::BuildUpstreamConfigs(const base::Context& ctx) {
  // The gateway's upstream configurations from the servers rows.
  auto& readPool = store.DB().Read();
  if (auto rows = db::ServerQueries(readPool).ListServers(ctx); !rows) {
    base::log::Printf("corvd: build gateway configs (non-fatal): list servers for gateway: {}", rows.error().Message());
  } else {
    gatewayConfigs = gateway::BuildGatewayConfigs(*rows);
  }

  // Vault references of the stored servers that name no stored secret: warned about now rather
  // than failing at call time.
  auto* secretStore = vault.SecretStore();
  if (!secretStore) return base::Ok();
  auto servers = db::ServerQueries(readPool).ListServers(ctx);
  auto maps = servers ? secrets::ServerReferenceMaps(*servers) : std::vector<secrets::EnvMap>{};
  if (maps.empty()) return base::Ok();
  if (auto warnings = secretStore->ValidateEnvMaps(base::Context::Background(), maps); !warnings) {
    base::log::Printf("corvd: vault validation error (non-fatal): {}", warnings.error().Message());
  } else {
    for (const auto& w : *warnings) base::log::Printf("corvd: VAULT WARNING: {}", w);
    vaultWarnings = std::move(*warnings);
  }
  return base::Ok();
}

void Daemon::Components::SweepKilledExecSessions(const base::Context& ctx) {
  while (!ctx.Done()) {
    auto ended = ReclaimKilledSessions(setting.dataDir, [&](const std::string& id) {
      execSessions->Deregister(id);
      (void)db::ExecSessionQueries(store.DB().Write()).EndExecSession(ctx, id);
    });
    for (const auto& e : ended) {
      boost::json::array aside;
      for (const auto& line : e.setAside) aside.emplace_back(line);
      base::log::Record(base::log::Level::Info, "exec sessions: cleaned up after a killed session",
                        {{"id", boost::json::value(e.id)}, {"set_aside", aside}});
    }
    // The status line goes with the last session.
    bool open = false;
    execSessions->Range([&](const std::string&, const auto&) {
      open = true;
      return false;
    });
    if (!ended.empty() && !open)
      (void)db::SettingsQueries(store.DB().Write()).SetSetting(ctx, "sandbox.active_primitive", "");
    (void)base::SleepFor(ctx, std::chrono::seconds(1));
  }
}

server::Deps Daemon::Components::RestDeps() {
  auto* gateway = gw.Get();
  server::Deps deps;
  deps.addr = setting.bindAddr;
  deps.version = CORVD_VERSION;
  deps.workerBaseURL = team::TeamServiceURLSetting();
  deps.dataDir = setting.dataDir;
  deps.database = &store.DB();
  deps.mountGatewayRoutes = [gateway, controlPlane = gw.ControlPlane()](http::Router& r) {
    gateway->Endpoints().MountRoutes(r, controlPlane);
    gateway->Agents().MountRoutes(r);
  };
  deps.gateway = gateway;
  if (gateway) {
    deps.execSessions = *execSessions;
    deps.integrity = *integrity;
    deps.settingsChanged = *settingsChanged;
  }
  deps.policy = policy.Engine().get();
  deps.resolver = policy.Resolver().get();
  deps.intercept = intercept.Engine().get();
  deps.cgpKeys = gw.KeyStore();
  // The clients' files are read again at each request; the vault's warnings are the start's.
  deps.liveDiscovery = true;
  deps.discoveryWarnings = vaultWarnings;
  deps.clientDiscoveryStates = discovery.Result().ClientStates;
  deps.registry = discovery.Inventory();
  projectSync = std::make_shared<configwriter::ProjectSync>(store.DB());
  // The ruleset injection at run time writes for the clients this start found, at the bound port.
  projectSync->SetInjectionContext(discovery.Result().ClientStates, [this] {
    const int bound = front.Port();
    return bound > 0 ? bound : setting.flags.port;
  });
  deps.projectSync = projectSync;
  deps.secretStore = vault.SecretStore();
  deps.oauthManager = oauth.Manager();
  deps.hub = activity.Hub();
  deps.catalogue = catalogue.Get();
  deps.auditWaiting = [this] {
    server::AuditWaiting out;
    if (auto* engine = audit.Engine()) {
      auto b = engine->Waiting();
      out = {b.waiting, std::move(b.reason), b.dropped};
    }
    return out;
  };
  return deps;
}

HttpFront::Options Daemon::Components::FrontOptions() {
  HttpFront::Options o;
  o.bindAddr = setting.bindAddr;
  o.requestedPort = setting.flags.port;
  o.server.readTimeout = std::chrono::seconds(15);
  o.server.idleTimeout = std::chrono::seconds(60);
  // Requests still being read hold at most this together, past a few KiB each: a request whose
  // header is longer is rare, and a program that opens connections by the thousand and never
  // ends their headers holds no more.
  o.server.bodyOffWorkersBudget = std::size_t{32} << 20;
  bool wsl2 = platform::DetectWSL2();
  o.server.acceptHook = server::SameUserOnly(wsl2 ? platform::GatewayIP() : "");
  o.server.identify = server::DoorSessionOf(setting.dataDir);
  o.portFile = InDataDir(setting.dataDir, "corvd.port");
  o.socketPath = [] { return socketpath::Resolve(); };
  o.doorListener = server::kDoorListener;
  o.handler = [this] { return rest.Handler(); };
  o.onBound = [this](const http::ListenInfo& l) {
    gw.Get()->SetGatewayPort(l.port);
    rest.Get()->SetListenAddr(l.address);
  };
  o.onPublished = [](const http::ListenInfo& l) {
    base::log::Printf("corvd {} listening on http://localhost:{}/", CORVD_VERSION, l.port);
    base::log::Printf("Dashboard: http://localhost:{}/ui/", l.port);
  };
  o.onServeError = setting.onServeError;
  o.onSocket = [](const std::string& path) {
    base::log::Printf("corvd: unix socket: {}", path);
    // The shims this daemon's children start find it here.
    ::setenv("CORVD_SOCKET_PATH", path.c_str(), 1);
  };
  return o;
}

Daemon::Instance::~Instance() {
  base::log::CloseFile();
  unlock();
}

Daemon::Daemon(DaemonFlags flags) : flags_(std::move(flags)) {}

Daemon::~Daemon() {
  // Run stops the components on every path; this only guards a root that never got that far.
  if (components_) components_->lifecycle.Stop(std::chrono::steady_clock::now() + kShutdownDeadline);
}

int Daemon::Run() {
  Setting setting{.flags = flags_, .bindAddr = computeBindAddr(flags_.bindAddr, flags_.port, platform::DetectWSL2())};

  // The data folder, the lock, the log.
  auto home = platform::HomeDir();
  if (!home) return Fatal("corvd: could not determine home directory: " + home.error().Message());
  setting.dataDir = (fs::path(*home) / ".corvd").string();
  if (auto st = base::MkdirAll(setting.dataDir, 0700); !st)
    return Fatal("corvd: create data dir: " + st.error().Message());
  std::string lockPath = InDataDir(setting.dataDir, "corvd.lock");
  std::string portPath = InDataDir(setting.dataDir, "corvd.port");

  auto release = acquireSingletonLock(lockPath);
  if (!release) {
    // Only a lock another process holds means another instance; a port file is believed only then.
    if (!release.error().Is(base::ErrorKind::Busy)) return Fatal(UnwritableDataDir(setting.dataDir, release.error()));
    std::string port = ReadPortFile(portPath);
    if (!port.empty()) {
      std::fprintf(stderr, "corvd: already running on port %s\n", port.c_str());
      return 0;
    }
    return Fatal("corvd: another instance is already running (lock: " + lockPath + ")");
  }
  instance_.emplace(*release);
  // A lock file that was there to open says nothing about the folder's other files.
  if (auto writable = CheckWritableDir(setting.dataDir); !writable)
    return Fatal(UnwritableDataDir(setting.dataDir, writable.error()));
  // With the lock held no other daemon runs: a port file left behind names nothing, and a second
  // instance started before this one binds must not read it.
  RemoveStalePortFile(portPath);
  if (auto st = base::log::AddFile(InDataDir(setting.dataDir, "corvd.log"), kLogMaxBytes, kLogBackups); !st)
    base::log::Printf("corvd: log file unavailable (non-fatal): {}", st.error().Message());

  // Every client session holds descriptors of its own; the usual soft limit runs out first.
  if (auto raised = platform::RaiseOpenFileLimit(); !raised)
    base::log::Printf("corvd: open-file limit (non-fatal): {}", raised.error().Message());

  // The stop signal, before any other thread starts: the threads inherit its signal mask.
  signal_.emplace();
  // A call the stop cuts short is answered with what happened.
  const base::Context ctx =
      base::WithStopCause(signal_->Context(),
                          "corvd stopped before this call was answered (the server may have run it); call it "
                          "again once corvd is back");

  setting.executable = base::ExecutablePath().value_or("");
  // A listener that no longer accepts ends the daemon, so that its supervisor starts a new one
  // rather than finding the lock and port file of a daemon that serves nothing.
  auto [serving, stopServing] = base::WithCancel(ctx);
  auto serveFailed = std::make_shared<std::atomic<bool>>(false);
  setting.onServeError = [serveFailed, stopServing](const base::Error& err) {
    base::log::Line("corvd: server error: " + err.Message());
    serveFailed->store(true);
    stopServing();
  };
  components_ = std::make_unique<Components>(setting);
  auto& lifecycle = components_->lifecycle;
  if (auto st = lifecycle.Start(ctx); !st) {
    int status = Fatal("corvd: " + st.error().Message());
    // A damaged store stops every start the same way: say which file it is and the way out.
    const std::string& path = components_->store.Path();
    if (std::string damage = db::StoreDamage(st.error());
        !damage.empty() && st.error().Message().find(db::MoveStoreAsideCommand(path)) == std::string::npos)
      base::log::Line(DamagedStoreAdvice(path, damage));
    lifecycle.Stop(std::chrono::steady_clock::now() + kShutdownDeadline);
    return status;
  }
  // Every page of the store is read once the daemon serves, where no start waits for it.
  components_->store.CheckInBackground();

  // Serve until the signal (or a failed listener), then shut down in order.
  serving.Wait();
  signal_->Unsubscribe();
  base::log::Line("corvd: shutting down...");
  lifecycle.Stop(std::chrono::steady_clock::now() + kShutdownDeadline);
  base::log::Line("corvd: shutdown complete");
  return serveFailed->load() ? 1 : 0;
}

}  // namespace corvd::cmd
