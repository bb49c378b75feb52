#include "gateway/gateway.hpp"

#include "db/queries_projects.hpp"
#include "gateway/agent_handler.hpp"
#include "gateway/sinks.hpp"
#include "optimizer/optimizer.hpp"
#include "team/team_sync.hpp"

namespace corvd::gateway {

namespace {

// The optimizer defaults to the one with every switch off; what the daemon shares with the REST
// handlers, to the gateway's own.
Dependencies Completed(Dependencies deps) {
  if (!deps.optimizer) deps.optimizer = std::make_shared<optimizer::Optimizer>();
  if (!deps.execSessions) deps.execSessions = std::make_shared<ExecSessionRegistry>();
  if (!deps.integrity) deps.integrity = std::make_shared<IntegrityStore>();
  if (!deps.settingsChanged) deps.settingsChanged = std::make_shared<SettingsChanged>();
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
      logger_(deps_.logger),
      logOnlyMode_(deps_.logOnly),
      gatewayPort_(deps_.port),
      database_(deps_.database.get()),
      optimizer_(deps_.optimizer),
      lifeCtx_(Cancellable(stopLife_)),
      logs_(deps_.logDir, deps_.logger),
      teams_(deps_.teamMembers, deps_.database, deps_.dbWrite, deps_.secrets, lifeCtx_),
      tools_(deps_.policy, *deps_.optimizer, *deps_.integrity, *deps_.settingsChanged, deps_.database, lifeCtx_,
             deps_.logger, deps_.hub),
      credentials_(
          {.database = deps_.database, .secrets = deps_.secrets, .oauth = deps_.oauth, .logger = deps_.logger}),
      states_(deps_.database, lifeCtx_, deps_.logger),
      sessions_({.credentials = credentials_,
                 .states = states_,
                 .logs = logs_,
                 .dbWrite = deps_.dbWrite,
                 .cgpKeys = deps_.cgpKeys,
                 .version = deps_.version,
                 .logger = deps_.logger}),
      upstreams_({.database = deps_.database,
                  .dbWrite = deps_.dbWrite,
                  .secrets = deps_.secrets,
                  .oauth = deps_.oauth,
                  .cgpKeys = deps_.cgpKeys,
                  .version = deps_.version,
                  .logger = deps_.logger,
                  .optimizer = deps_.optimizer,
                  .logs = logs_,
                  .team = teams_,
                  .tools = tools_,
                  .states = states_,
                  .sessions = sessions_,
                  .credentials = credentials_,
                  // Called only while servers are set up, once everything the ports use is built.
                  .road = [uses = portUses()](const ServerConfig& served) { return ProxyRoad(uses, served); },
                  .life = lifeCtx_,
                  .setupTimeout = deps_.setupTimeout,
                  .retryBackoff = deps_.setupRetryBackoff}),
      governance_(*deps_.execSessions, deps_.resolver),
      endpoints_({.upstreams = upstreams_, .sessions = sessions_, .governance = governance_}),
      desk_(std::make_unique<GatewayPorts>(portUses())),
      filters_(std::make_unique<NativeFilters>(deps_.policy, *desk_, *deps_.execSessions, deps_.intercept, deps_.audit,
                                               deps_.database, deps_.dbWrite, lifeCtx_)),
      upkeep_(*deps_.optimizer, *deps_.settingsChanged, deps_.database, lifeCtx_, deps_.logger, deps_.hub),
      projects_(
          deps_.database, deps_.resolver, deps_.hub, deps_.watchDelays,
          [&upstreams = upstreams_](const base::Context& ctx, const std::vector<std::string>& serverIds) {
            upstreams.reloadUpstreams(ctx, serverIds);
          },
          deps_.secrets),
      agentHandler_(std::make_unique<AgentHandler>(AgentHandler::Uses{.deps = {.optimizer = deps_.optimizer,
                                                                               .resolver = deps_.resolver,
                                                                               .intercept = deps_.intercept,
                                                                               .database = deps_.database,
                                                                               .dbWrite = deps_.dbWrite,
                                                                               .hub = deps_.hub,
                                                                               .detectProjects = deps_.detectProjects},
                                                                      .upstreams = upstreams_,
                                                                      .sessions = sessions_,
                                                                      .tools = tools_,
                                                                      .teams = teams_,
                                                                      .execSessions = *deps_.execSessions,
                                                                      .governance = governance_,
                                                                      .projects = projects_,
                                                                      .states = states_})) {
  if (!database_) return;
  // The optimizer's schema cache, result cache and usage rows live in the store.
  optimizer_->SetDatabase(database_);
  projects_.Start();
}

Gateway::~Gateway() {
  stopWork();
}

void Gateway::stopWork() {
  if (stopped_) return;
  stopped_ = true;
  agentHandler_->Shutdown();
  // The watchers and their scans go before anything they use; no detection starts after the
  // agent endpoint has stopped.
  projects_.Stop();
  callTasks_.Wait(std::chrono::seconds(5));
  stopLife_();
  upkeep_.Stop();
  // Joins the set-up tasks (each ends soon once life has ended), then drops the proxies: they
  // end their sessions, closing their upstream connections.
  upstreams_.Stop();
  sessions_.CloseAll();
  // The servers' states still queued are written while the store is open, if it takes writes.
  states_.Stop(std::chrono::steady_clock::now() + std::chrono::seconds(2));
  // Snapshots still being stored finish while the store is open.
  team::WaitSyncParsers(std::chrono::seconds(5));
}

base::Status Gateway::Start(const base::Context& ctx, std::vector<ServerConfig> configs) {
  if (database_) {
    (void)db::ProjectQueries(database_->Write()).SweepExpiredDrafts(ctx);
    tools_.LoadIntegrityStatuses(ctx);
  }
  upstreams_.Start(ctx, std::move(configs));
  upkeep_.StartUsageRecorder(ctx);
  upkeep_.StartUsageRollup(ctx);
  // Shim sessions whose shim has gone quiet (missed heartbeats, or a long silence for clients
  // without heartbeats) are ended with their upstream.
  agentHandler_->StartIdleSweeper(std::chrono::seconds(30), kAgentIdleLimit, kAgentQuietLimit);
  return base::Ok();
}

void Gateway::Shutdown(const base::Context& ctx) {
  if (stopped_) return;
  WriteLine(logger_, "gateway: shutting down...");
  // All of its work ends here, not when it is destroyed: the store closes after this, and
  // nothing of the gateway writes or logs after "shutdown complete".
  stopWork();
  // The counts since the last flush would be lost at every stop; the store is still open here.
  upkeep_.FlushUsage(ctx);
  WriteLine(logger_, "gateway: shutdown complete");
}

GatewayPorts::Uses Gateway::portUses() {
  return {{.policy = deps_.policy,
           .optimizer = deps_.optimizer,
           .intercept = deps_.intercept,
           .audit = deps_.audit,
           .cgpKeys = deps_.cgpKeys,
           .database = deps_.database,
           .dbWrite = deps_.dbWrite,
           .hub = deps_.hub},
          tools_,
          logs_,
          teams_,
          credentials_,
          callTasks_,
          logOnlyMode_,
          gatewayPort_};
}

mcp::ToolMiddleware Gateway::ControlPlaneMiddleware() {
  return ControlPlaneMiddlewareOf(portUses());
}

}  // namespace corvd::gateway
