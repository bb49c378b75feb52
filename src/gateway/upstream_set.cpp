#include "gateway/upstream_set.hpp"

#include "db/db.hpp"
#include "db/queries_servers.hpp"
#include "gateway/conn_states.hpp"
#include "gateway/housekeeping.hpp"
#include "gateway/server_configs.hpp"
#include "gateway/server_logs.hpp"
#include "gateway/sinks.hpp"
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
      states_(uses.states),
      sessions_(uses.sessions),
      credentials_(uses.credentials),
      road_(std::move(uses.road)),
      life_(uses.life),
      setupTimeout_(uses.setupTimeout),
      retryBackoff_(uses.retryBackoff) {}

UpstreamSet::~UpstreamSet() {
  Stop();
}

void UpstreamSet::Stop() {
  // Each set-up ends soon once life has ended (its program is asked to end, then killed); a
  // set-up still running past this bound has its context cancelled and is joined when the set
  // goes away.
  (void)tasks_.Wait(std::chrono::seconds(30));
  // The proxies end their sessions (closing their upstream connections) while the sessions'
  // part exists.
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

void UpstreamSet::Start(const base::Context& ctx, std::vector<ServerConfig> configs) {
  if (database_) {
    EnsureNativeToolsRow(ctx, *database_, logger_);
    // Before any configuration is handed out: a credential just moved into the vault reaches
    // this run's sessions through its reference, not as the plaintext they refuse.
    if (secrets_) {
      Scrubbed scrubbed = ScrubPlaintextCredentials(ctx, *database_, *secrets_, logger_);
      for (auto& cfg : configs) {
        auto it = scrubbed.find(cfg.ID);
        if (it == scrubbed.end()) continue;
        for (auto& a : cfg.Args)
          if (auto r = it->second.find(a); r != it->second.end()) a = r->second;
        for (auto& [k, v] : cfg.Env)
          if (auto r = it->second.find(v); r != it->second.end()) v = r->second;
      }
    }
  }
  std::vector<std::string> begun;
  {
    std::lock_guard lk(launchMu_);
    for (auto& cfg : configs) {
      // Its row says "checking" until its set-up ends.
      states_.MarkChecking(ctx, cfg.ID);
      Launch& l = launches_[cfg.ID];
      if (l.phase == SetupPhase::Starting || l.probing) {
        // Asked for already (a protect that came first, or a probe): this start's data follows it.
        l.next = {cfg, Asker::Start};
        continue;
      }
      l.phase = SetupPhase::Waiting;
      l.cfg = std::move(cfg);
      l.asker = Asker::Start;
      l.since = std::chrono::system_clock::now();
      waiting_.push_back(l.cfg.ID);
    }
    for (std::size_t i = 0; i < kStartupSetupParallel; ++i) {
      std::string id = nextWaitingLocked();
      if (id.empty()) break;
      begun.push_back(std::move(id));
    }
  }
  for (const auto& id : begun) run(id);
}

void UpstreamSet::AddServer(const base::Context&, const ServerConfig& cfg) {
  request(cfg, Asker::Add);
}

void UpstreamSet::RemoveServer(std::string_view serverId) {
  std::shared_ptr<Proxy> dropped;
  {
    std::unique_lock lk(mu_);
    if (auto it = proxies_.find(serverId); it != proxies_.end()) {
      dropped = std::move(it->second);
      proxies_.erase(it);
    }
    if (auto it = serverConfigs_.find(serverId); it != serverConfigs_.end()) serverConfigs_.erase(it);
    // A set-up already started finds a newer one mounted, and mounts nothing.
    auto started = setupStarted_.find(serverId);
    if (started != setupStarted_.end()) setupMounted_[std::string(serverId)] = started->second + 1;
  }
  std::optional<base::CancelFunc> endSetUp;
  {
    std::lock_guard lk(launchMu_);
    if (auto it = launches_.find(serverId); it != launches_.end()) {
      if (it->second.phase == SetupPhase::Starting || it->second.probing) {
        // Ended now, and forgotten once it has.
        it->second.next.reset();
        it->second.removed = true;
        endSetUp = it->second.cancel;
      } else {
        launches_.erase(it);
      }
    }
  }
  launchCv_.notify_all();
  if (endSetUp) (*endSetUp)();
  dropped.reset();  // outside the locks: ending its sessions closes their connections
  logs_.Close(serverId);
}

void UpstreamSet::SetUpSignedIn(const ServerConfig& cfg) {
  if (ConfigFor(cfg.ID)) return;
  request(cfg, Asker::SignIn);
}

bool UpstreamSet::retrySkipped(const base::Context& ctx, std::string_view serverId) {
  if (StateOf(serverId).phase != SetupPhase::Failed) return false;
  return Await(ctx, serverId).proxy != nullptr;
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
