#include "gateway/gateway.hpp"

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/strings.hpp"
#include "db/queries_integrity.hpp"
#include "db/queries_projects.hpp"
#include "db/queries_servers.hpp"
#include "db/queries_team.hpp"
#include "gateway/agent_handler.hpp"
#include "gateway/global_watcher.hpp"
#include "gateway/optimizer.hpp"
#include "gateway/project_watcher.hpp"
#include "gateway/scanner_config.hpp"
#include "gateway/team_sync.hpp"
#include "hub/hub.hpp"
#include "mcp/sse_server.hpp"
#include "mcp/streamable_server.hpp"
#include "scanner/scanner.hpp"
#include "secrets/store.hpp"
#include "serverlog/serverlog.hpp"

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

std::unique_ptr<ZAZATokenManager> MakeTokenManager(const Dependencies& deps) {
  if (!deps.dbWrite) return nullptr;
  auto tokens = std::make_unique<ZAZATokenManager>(deps.dbWrite.get(), deps.secrets.get());
  base::log::Record(base::log::Level::Info, "zaza: token manager initialized");
  return tokens;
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
      zazaTokens_(MakeTokenManager(deps_)),
      teamMembers_(deps_.teamMembers),
      optimizer_(deps_.optimizer),
      agentHandler_(std::make_unique<AgentHandler>(*this, deps_)),
      cgpKeys_(deps_.cgpKeys.get()),
      scanner_(std::make_shared<const scanner::Scanner>(DefaultScannerConfig())),
      logDir_(deps_.logDir),
      projectScanDelay_(deps_.watchDelays.project),
      globalScanDelay_(deps_.watchDelays.global) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  lifeCtx_ = ctx;
  stopLife_ = cancel;
  if (!database_) return;
  ReloadScannerConfig(lifeCtx_);
  // The optimizer's schema cache, result cache and usage rows live in the store.
  optimizer_->SetDatabase(database_);
  loadExecSessionsFromDB(lifeCtx_, &database_->Read(), ExecSessions);
  startGlobalWatcher();
}

Gateway::~Gateway() {
  agentHandler_->Shutdown();
  // The watchers and their scans go before anything they use; no detection starts after the
  // agent endpoint has stopped.
  std::unique_ptr<GlobalWatcher> globalWatcher;
  std::unique_ptr<ProjectWatcher> ghostWatcher;
  {
    std::unique_lock lk(mu_);
    globalWatcher.swap(globalWatcher_);
    ghostWatcher.swap(ghostWatcher_);
  }
  globalWatcher.reset();
  ghostWatcher.reset();
  (void)watchTasks_.Wait(std::chrono::seconds(5));
  callTasks_.Wait(std::chrono::seconds(5));
  stopLife_();
  std::vector<std::jthread> tasks;
  {
    std::lock_guard lk(tasksMu_);
    tasks.swap(tasks_);
  }
  tasks.clear();  // joins: every task ends within its set-up bound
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
  if (logger_) {
    logger_(line);
  } else {
    base::log::Line(line);
  }
}

void Gateway::startTask(std::function<void()> fn) {
  std::lock_guard lk(tasksMu_);
  tasks_.emplace_back([fn = std::move(fn)] { fn(); });
}

void Gateway::InvalidateOptimizerSettingsCache(std::string_view rulesetId) {
  optimizer_->InvalidateSettings(rulesetId);
}

void Gateway::ClearOptimizerSettingsCache() {
  optimizer_->ClearSettings();
}

void Gateway::StartUsageRecorder(const base::Context& ctx, std::chrono::nanoseconds interval) {
  startTask([this, ctx, interval] {
    auto [taskCtx, cancel] = base::WithCancel(lifeCtx_);
    auto stop = ctx.OnDone([cancel = cancel] { cancel(); });
    while (!taskCtx.WaitFor(interval)) {
      if (database_) {
        if (auto st = optimizer_->FlushUsage(taskCtx); !st)
          log(fmt::format("usage_recorder: flush: {}", st.error().Message()));
      }
      if (activityHub_) {
        boost::json::object totals;
        for (const auto& [name, n] : optimizer_->UsageTotals()) totals[name] = n;
        sendHub("stats.tick", totals);
      }
    }
  });
}

void Gateway::StartUsageRollup(const base::Context& ctx, std::chrono::nanoseconds interval) {
  if (!database_) return;
  startTask([this, ctx, interval] {
    auto [taskCtx, cancel] = base::WithCancel(lifeCtx_);
    auto stop = ctx.OnDone([cancel = cancel] { cancel(); });
    do {
      if (auto st = optimizer_->RollupUsage(taskCtx); !st)
        log(fmt::format("usage_recorder: rollup: {}", st.error().Message()));
      // Expired results and old read-more pages go, so the store does not grow without bound.
      if (auto st = optimizer_->SweepCaches(taskCtx); !st)
        log(fmt::format("gateway: optimizer cache sweep: {}", st.error().Message()));
    } while (!taskCtx.WaitFor(interval));
  });
}

base::Result<std::optional<TeamMember>> Gateway::TeamMemberOf(const base::Context& ctx, std::string_view org) const {
  if (teamMembers_) return teamMembers_(ctx, org);
  return StoreTeamMembers(dbWrite_, secretStore_)(ctx, org);
}

void Gateway::assignOrganisation(const base::Context& ctx, ServerConfig& cfg) const {
  db::DBTX* store = database_ ? &database_->Read() : dbWrite_;
  cfg.OrgSubdomain = UpstreamOrganisation(ctx, store, cfg);
}

std::shared_ptr<const scanner::Scanner> Gateway::CurrentScanner() const {
  std::shared_lock lk(scannerMu_);
  return scanner_;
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
    if (auto rows = db::IntegrityQueries(database_->Read()).LoadAllIntegrityStatuses(ctx))
      integrityStore_.LoadAll(*rows);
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
      assignOrganisation(ctx, cfg);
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
  if (database_) {
    if (auto st = optimizer_->FlushUsage(ctx); !st) log(fmt::format("usage_recorder: flush: {}", st.error().Message()));
  }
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
    assignOrganisation(ctx, cfg);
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

void Gateway::ScanTools(std::string_view serverId, const std::vector<mcp::Tool>& tools) {
  persistTools(serverId, tools);
}

std::string Gateway::resolveOrgSubdomain() const {
  if (!database_) return {};
  constexpr auto kOrgCacheFor = std::chrono::seconds(1);
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard lk(org_.mu);
    if (org_.valid && now - org_.readAt < kOrgCacheFor) return org_.value;
  }
  auto tokens = db::TeamQueries(database_->Read()).ListTeamTokens(lifeCtx_);
  if (!tokens) return {};  // a failed read is not kept
  std::string org = *tokens && (*tokens)->size() == 1 ? (*tokens)->front().org_subdomain : std::string();
  std::lock_guard lk(org_.mu);
  org_.value = org;
  org_.readAt = now;
  org_.valid = true;
  return org;
}

void Gateway::InvalidateOrgSubdomain() {
  std::lock_guard lk(org_.mu);
  org_.valid = false;
}

std::shared_ptr<serverlog::ServerLogger> Gateway::getServerLogger(std::string_view serverId) {
  std::lock_guard lk(serverLogMu_);
  if (logDir_.empty()) return nullptr;
  if (auto it = serverLoggers_.find(serverId); it != serverLoggers_.end()) return it->second;
  auto opened = serverlog::openWithSize(logDir_, std::string(serverId), serverlog::kDefaultMaxSize);
  if (!opened) {
    log(fmt::format("gateway: serverlog open {}: {}", base::Quote(serverId), opened.error().Message()));
    return nullptr;
  }
  std::shared_ptr<serverlog::ServerLogger> logger = std::move(*opened);
  serverLoggers_.emplace(std::string(serverId), logger);
  return logger;
}

std::function<void(const std::string&)> Gateway::upstreamStreamNotice(const ServerConfig& cfg) {
  // Only remote upstreams have event streams to give up; local ones get no log file for it.
  if (ChooseTransport(cfg) != UpstreamKind::Remote) return {};
  // The logger is held by the callback, so the transport may outlive this lookup.
  return [logger = getServerLogger(cfg.ID)](const std::string& reason) {
    if (logger) (void)logger->LogEvent("STREAM", {{"event", "reconnect given up"}, {"reason", reason}});
  };
}

void Gateway::logToolEvent(std::string_view serverId, std::string_view toolName, std::string_view decision) {
  if (auto l = getServerLogger(serverId))
    (void)l->LogEvent("TOOL", {{"tool", std::string(toolName)}, {"decision", std::string(decision)}});
}

void Gateway::logScannerEvent(std::string_view serverId, std::string_view toolName, std::string_view action,
                              const std::vector<std::string>& patterns) {
  if (auto l = getServerLogger(serverId)) {
    (void)l->LogEvent(
        "SCANNER",
        {{"tool", std::string(toolName)}, {"action", std::string(action)}, {"patterns", base::Join(patterns, ",")}});
  }
}

void Gateway::sendHub(std::string_view name, const boost::json::value& payload) const {
  if (!activityHub_) return;
  (void)activityHub_(hub::encodeHubMsg(name, payload));
}

}  // namespace corvd::gateway
