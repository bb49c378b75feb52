#include "gateway/gateway.hpp"

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/strings.hpp"
#include "db/queries_projects.hpp"
#include "db/queries_servers.hpp"
#include "gateway/agent_handler.hpp"
#include "gateway/gateway_ports.hpp"
#include "gateway/optimizer.hpp"
#include "gateway/server_configs.hpp"
#include "gateway/sinks.hpp"
#include "gateway/team_sync.hpp"
#include "mcp/sse_server.hpp"
#include "mcp/streamable_server.hpp"

namespace corvd::gateway {

Proxy::~Proxy() {
  streamable.reset();
  sse.reset();
  server.reset();
}

namespace {

// The optimizer defaults to the one with every switch off.
Dependencies Completed(Dependencies deps) {
  if (!deps.optimizer) deps.optimizer = std::make_shared<gateway::Optimizer>();
  return deps;
}

// A context that ends when stop is called.
base::Context Cancellable(base::CancelFunc& stop) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  stop = cancel;
  return ctx;
}

}  // namespace

Gateway::Gateway(Dependencies given)
    : deps_(Completed(std::move(given))),
      policy_(&deps_.policy),
      resolver_(deps_.resolver.get()),
      auditEng_(deps_.audit.get()),
      secretStore_(deps_.secrets.get()),
      oauthMgr_(deps_.oauth.get()),
      logger_(deps_.logger),
      version_(deps_.version),
      interceptEng_(deps_.intercept.get()),
      logOnlyMode_(deps_.logOnly),
      gatewayPort_(deps_.port),
      activityHub_(deps_.hub),
      dbWrite_(deps_.dbWrite.get()),
      database_(deps_.database.get()),
      optimizer_(deps_.optimizer),
      lifeCtx_(Cancellable(stopLife_)),
      logs_(deps_.logDir, deps_.logger),
      teams_(deps_.teamMembers, deps_.database, deps_.dbWrite, deps_.secrets, lifeCtx_),
      tools_(deps_.policy, *deps_.optimizer, deps_.database, lifeCtx_, deps_.logger, deps_.hub),
      desk_(std::make_unique<GatewayPorts>(*this, deps_)),
      filters_(std::make_unique<NativeFilters>(deps_.policy, *desk_, deps_.intercept, deps_.audit, deps_.database,
                                               deps_.dbWrite, lifeCtx_)),
      upkeep_(*deps_.optimizer, deps_.database, lifeCtx_, deps_.logger, deps_.hub),
      projects_(deps_.database, deps_.resolver, deps_.hub, deps_.watchDelays,
                [this](const base::Context& ctx, const std::vector<std::string>& serverIds) {
                  reloadUpstreams(ctx, serverIds);
                }),
      agentHandler_(std::make_unique<AgentHandler>(*this, deps_)),
      cgpKeys_(deps_.cgpKeys.get()) {
  if (!database_) return;
  // The optimizer's schema cache, result cache and usage rows live in the store.
  optimizer_->SetDatabase(database_);
  projects_.Start();
}

Gateway::~Gateway() {
  agentHandler_->Shutdown();
  // The watchers and their scans go before anything they use; no detection starts after the
  // agent endpoint has stopped.
  projects_.Stop();
  callTasks_.Wait(std::chrono::seconds(5));
  stopLife_();
  std::vector<std::jthread> tasks;
  {
    std::lock_guard lk(tasksMu_);
    tasks.swap(tasks_);
  }
  tasks.clear();  // joins: every task ends within its set-up bound
  upkeep_.Stop();
  // The proxies end their sessions (running the unregister hooks) while the registry exists.
  std::map<std::string, std::shared_ptr<Proxy>, std::less<>> proxies;
  {
    std::unique_lock lk(mu_);
    proxies.swap(proxies_);
  }
  proxies.clear();
  sessions_.CloseAll();
  // Snapshots still being stored finish while the store is open.
  WaitSyncParsers(std::chrono::seconds(5));
}

void Gateway::log(std::string_view line) const {
  WriteLine(logger_, line);
}

void Gateway::startTask(std::function<void()> fn) {
  std::lock_guard lk(tasksMu_);
  tasks_.emplace_back([fn = std::move(fn)] { fn(); });
}

std::shared_ptr<Proxy> Gateway::ProxyFor(std::string_view serverId) const {
  std::shared_lock lk(mu_);
  auto it = proxies_.find(serverId);
  return it == proxies_.end() ? nullptr : it->second;
}

std::optional<ServerConfig> Gateway::ConfigFor(std::string_view serverId) const {
  std::shared_lock lk(mu_);
  auto it = serverConfigs_.find(serverId);
  if (it == serverConfigs_.end()) return std::nullopt;
  return it->second;
}

bool Gateway::IsSkipped(std::string_view serverId) const {
  std::shared_lock lk(mu_);
  return skippedConfigs_.find(serverId) != skippedConfigs_.end();
}

base::Status Gateway::Start(const base::Context& ctx, std::vector<ServerConfig> configs) {
  if (database_) {
    (void)db::ProjectQueries(database_->Write()).SweepExpiredDrafts(ctx);
    tools_.LoadIntegrityStatuses(ctx);
    ensureMCPToolsSentinel(ctx);
    if (secretStore_) scrubPlaintextCredentials(ctx);
  }
  for (auto& cfg : configs) {
    // Counted as being added until its set-up ends, so a shim that calls meanwhile waits for
    // the upstream instead of being told the server is unknown; its row says "checking".
    {
      std::lock_guard lk(addingMu_);
      adding_.insert(cfg.ID);
    }
    if (ownsConnState(ctx, cfg.ID)) (void)db::ServerQueries(database_->Write()).MarkServerChecking(ctx, cfg.ID);
    startTask([this, ctx, given = std::move(cfg)] {
      ServerConfig cfg = given;
      teams_.assignOrganisation(ctx, cfg);
      auto [setupCtx, release] = base::WithTimeout(ctx, kSetupTimeout);
      auto endWithGateway = lifeCtx_.OnDone(release);
      if (auto st = setupServer(setupCtx, cfg); !st) {
        log(fmt::format("gateway: skip {} ({}): {}", base::Quote(cfg.Name), cfg.ID, st.error().Message()));
        // A set-up ended by the daemon's stop says nothing about the server.
        if (!ctx.Done() && !lifeCtx_.Done()) recordConnState(cfg.ID, false);
        std::unique_lock lk(mu_);
        skippedConfigs_[cfg.ID] = cfg;
      }
      release();
      {
        std::lock_guard lk(addingMu_);
        if (auto it = adding_.find(cfg.ID); it != adding_.end()) adding_.erase(it);
      }
      addingCv_.notify_all();
    });
  }
  return base::Ok();
}

void Gateway::Shutdown(const base::Context& ctx) {
  log("gateway: shutting down...");
  agentHandler_->Shutdown();
  callTasks_.Wait(std::chrono::seconds(5));
  sessions_.CloseAll();
  // The counts since the last flush would be lost at every stop; the store is still open here.
  upkeep_.FlushUsage(ctx);
  log("gateway: shutdown complete");
}

void Gateway::setUpInBackground(const ServerConfig& cfg,
                                std::function<void(const ServerConfig&, const base::Status&)> done) {
  // Bound from now and detached from the caller's request, which may end at once.
  auto deadline = std::chrono::steady_clock::now() + kSetupTimeout;
  {
    std::lock_guard lk(addingMu_);
    adding_.insert(cfg.ID);
  }
  startTask([this, given = cfg, deadline, done = std::move(done)] {
    auto [ctx, release] = base::WithDeadline(lifeCtx_, deadline);
    ServerConfig cfg = given;
    teams_.assignOrganisation(ctx, cfg);
    auto st = setupServer(ctx, cfg);
    release();
    done(cfg, st);
    {
      std::lock_guard lk(addingMu_);
      if (auto it = adding_.find(cfg.ID); it != adding_.end()) adding_.erase(it);
    }
    addingCv_.notify_all();
  });
}

void Gateway::AddServer(const base::Context&, const ServerConfig& cfg) {
  setUpInBackground(cfg, [this](const ServerConfig& set, const base::Status& st) {
    if (!st) log(fmt::format("gateway: AddServer {} ({}): {}", base::Quote(set.Name), set.ID, st.error().Message()));
  });
}

void Gateway::SetUpSignedIn(const ServerConfig& cfg) {
  if (ConfigFor(cfg.ID)) return;
  setUpInBackground(cfg, [this](const ServerConfig& set, const base::Status& st) {
    {
      std::unique_lock lk(mu_);
      if (st)
        skippedConfigs_.erase(set.ID);
      else
        skippedConfigs_[set.ID] = set;
    }
    if (!st)
      log(fmt::format("gateway: set up {} ({}) after sign-in: {}", base::Quote(set.Name), set.ID,
                      st.error().Message()));
  });
}

void Gateway::waitForAddedServer(const base::Context& ctx, std::string_view serverId) {
  std::unique_lock lk(addingMu_);
  // Checked in short steps, so a caller that goes away stops waiting soon.
  while (adding_.contains(serverId) && !ctx.Done()) addingCv_.wait_for(lk, std::chrono::milliseconds(100));
}

bool Gateway::retrySkipped(const base::Context& ctx, std::string_view serverId) {
  ServerConfig cfg;
  {
    std::shared_lock lk(mu_);
    auto it = skippedConfigs_.find(serverId);
    if (it == skippedConfigs_.end()) return false;
    cfg = it->second;
  }
  auto [setupCtx, release] = base::WithTimeout(ctx, kSetupTimeout);
  auto st = setupServer(setupCtx, cfg);
  release();
  if (!st) {
    log(fmt::format("gateway: retry {} ({}): {}", base::Quote(cfg.Name), cfg.ID, st.error().Message()));
    return false;
  }
  std::unique_lock lk(mu_);
  skippedConfigs_.erase(cfg.ID);
  return true;
}

void Gateway::reloadUpstreams(const base::Context& ctx, const std::vector<std::string>& serverIds) {
  if (!database_) return;
  for (const auto& id : serverIds) {
    auto row = db::ServerQueries(database_->Read()).GetServer(ctx, id);
    if (!row) continue;
    auto configs = BuildGatewayConfigs({*row});
    if (!configs.empty()) AddServer(ctx, configs.front());
  }
}

void Gateway::sendHub(std::string_view name, const boost::json::value& payload) const {
  OfferHub(activityHub_, name, payload);
}

}  // namespace corvd::gateway
