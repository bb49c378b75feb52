#include "gateway/upstream_set.hpp"

#include "base/log.hpp"
#include "base/strings.hpp"
#include "db/db.hpp"
#include "db/queries_servers.hpp"
#include "gateway/server_configs.hpp"
#include "gateway/sinks.hpp"
#include "gateway/team_lookup.hpp"
#include "mcp/sse_server.hpp"
#include "mcp/streamable_server.hpp"

namespace corvd::gateway {

Proxy::~Proxy() {
  streamable.reset();
  sse.reset();
  server.reset();
}

UpstreamSet::UpstreamSet(Uses uses)
    : database_(uses.database),
      dbWrite_(uses.dbWrite),
      secrets_(uses.secrets),
      oauth_(uses.oauth),
      cgpKeys_(uses.cgpKeys),
      version_(std::move(uses.version)),
      logger_(std::move(uses.logger)),
      optimizer_(std::move(uses.optimizer)),
      logs_(uses.logs),
      team_(uses.team),
      tools_(uses.tools),
      life_(uses.life),
      wiring_(std::move(uses.wiring)) {}

UpstreamSet::~UpstreamSet() {
  Stop();
}

void UpstreamSet::Stop() {
  std::vector<std::jthread> tasks;
  {
    std::lock_guard lk(tasksMu_);
    tasks.swap(tasks_);
  }
  tasks.clear();  // joins: every task ends within its set-up bound
  // The proxies end their sessions (running the unregister hooks) while their owner's
  // registry exists.
  std::map<std::string, std::shared_ptr<Proxy>, std::less<>> proxies;
  {
    std::unique_lock lk(mu_);
    proxies.swap(proxies_);
  }
  proxies.clear();
}

void UpstreamSet::log(std::string_view line) const {
  WriteLine(logger_, line);
}

void UpstreamSet::startTask(std::function<void()> fn) {
  std::lock_guard lk(tasksMu_);
  tasks_.emplace_back([fn = std::move(fn)] { fn(); });
}

void UpstreamSet::markAdding(const std::string& serverId) {
  std::lock_guard lk(addingMu_);
  adding_.insert(serverId);
}

void UpstreamSet::doneAdding(const std::string& serverId) {
  {
    std::lock_guard lk(addingMu_);
    if (auto it = adding_.find(serverId); it != adding_.end()) adding_.erase(it);
  }
  addingCv_.notify_all();
}

std::shared_ptr<Proxy> UpstreamSet::ProxyFor(std::string_view serverId) const {
  std::shared_lock lk(mu_);
  auto it = proxies_.find(serverId);
  return it == proxies_.end() ? nullptr : it->second;
}

std::optional<ServerConfig> UpstreamSet::ConfigFor(std::string_view serverId) const {
  std::shared_lock lk(mu_);
  auto it = serverConfigs_.find(serverId);
  if (it == serverConfigs_.end()) return std::nullopt;
  return it->second;
}

bool UpstreamSet::IsSkipped(std::string_view serverId) const {
  std::shared_lock lk(mu_);
  return skippedConfigs_.find(serverId) != skippedConfigs_.end();
}

void UpstreamSet::Start(const base::Context& ctx, std::vector<ServerConfig> configs) {
  if (database_) {
    ensureMCPToolsSentinel(ctx);
    if (secrets_) scrubPlaintextCredentials(ctx);
  }
  for (auto& cfg : configs) {
    // Counted as being added until its set-up ends, so a shim that calls meanwhile waits for
    // the upstream instead of being told the server is unknown; its row says "checking".
    markAdding(cfg.ID);
    if (ownsConnState(ctx, cfg.ID)) (void)db::ServerQueries(database_->Write()).MarkServerChecking(ctx, cfg.ID);
    startTask([this, ctx, given = std::move(cfg)] {
      ServerConfig cfg = given;
      team_.assignOrganisation(ctx, cfg);
      auto [setupCtx, release] = base::WithTimeout(ctx, kSetupTimeout);
      auto endWithGateway = life_.OnDone(release);
      if (auto st = setupServer(setupCtx, cfg); !st) {
        log(fmt::format("gateway: skip {} ({}): {}", base::Quote(cfg.Name), cfg.ID, st.error().Message()));
        // A set-up ended by the daemon's stop says nothing about the server.
        if (!ctx.Done() && !life_.Done()) recordConnState(cfg.ID, false);
        std::unique_lock lk(mu_);
        skippedConfigs_[cfg.ID] = cfg;
      }
      release();
      doneAdding(cfg.ID);
    });
  }
}

void UpstreamSet::setUpInBackground(const ServerConfig& cfg,
                                    std::function<void(const ServerConfig&, const base::Status&)> done) {
  // Bound from now and detached from the caller's request, which may end at once.
  auto deadline = std::chrono::steady_clock::now() + kSetupTimeout;
  markAdding(cfg.ID);
  startTask([this, given = cfg, deadline, done = std::move(done)] {
    auto [ctx, release] = base::WithDeadline(life_, deadline);
    ServerConfig cfg = given;
    team_.assignOrganisation(ctx, cfg);
    auto st = setupServer(ctx, cfg);
    release();
    done(cfg, st);
    doneAdding(cfg.ID);
  });
}

void UpstreamSet::AddServer(const base::Context&, const ServerConfig& cfg) {
  setUpInBackground(cfg, [this](const ServerConfig& set, const base::Status& st) {
    if (!st) log(fmt::format("gateway: AddServer {} ({}): {}", base::Quote(set.Name), set.ID, st.error().Message()));
  });
}

void UpstreamSet::SetUpSignedIn(const ServerConfig& cfg) {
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

void UpstreamSet::waitForAddedServer(const base::Context& ctx, std::string_view serverId) {
  std::unique_lock lk(addingMu_);
  // Checked in short steps, so a caller that goes away stops waiting soon.
  while (adding_.contains(serverId) && !ctx.Done()) addingCv_.wait_for(lk, std::chrono::milliseconds(100));
}

bool UpstreamSet::retrySkipped(const base::Context& ctx, std::string_view serverId) {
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

void UpstreamSet::reloadUpstreams(const base::Context& ctx, const std::vector<std::string>& serverIds) {
  if (!database_) return;
  for (const auto& id : serverIds) {
    auto row = db::ServerQueries(database_->Read()).GetServer(ctx, id);
    if (!row) continue;
    auto configs = BuildGatewayConfigs({*row});
    if (!configs.empty()) AddServer(ctx, configs.front());
  }
}

}  // namespace corvd::gateway
