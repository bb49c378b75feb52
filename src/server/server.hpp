#pragma once
// The REST server: the value that carries what the /api handlers need, and the one router
// that every HTTP request of the daemon passes (REST API, gateway endpoints, dashboard).
#include <atomic>
#include <boost/json/value.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "autostart/autostart.hpp"
#include "base/context.hpp"
#include "base/optional_ref.hpp"
#include "base/task_group.hpp"
#include "db/db.hpp"
#include "http/router.hpp"
#include "hub/hub.hpp"
#include "server/account_status.hpp"
#include "server/routes.hpp"

namespace corvd::secrets {
class SecretStore;
}
namespace corvd::oauth {
class OAuthManager;
}
namespace corvd::registry {
class Registry;
}
namespace corvd::configwriter {
class ProjectSync;
}
namespace corvd::gateway {
class Gateway;
class ExecSessionRegistry;
class IntegrityStore;
class SettingsChanged;
struct SettingsChange;
}  // namespace corvd::gateway
namespace corvd::policy {
class PolicyEngine;
class RulesetResolver;
}  // namespace corvd::policy
namespace corvd::intercept {
class InterceptionEngine;
}
namespace corvd::identity {
class CGPKeyStore;
}
namespace corvd::mcpregistry {
class RegistryStore;
}

namespace corvd::server {

struct Config {
  std::string Addr;           // host:port; the bound address once SetListenAddr ran
  std::string Version;        // reported by the health and status routes
  std::string WorkerBaseURL;  // team-service override; empty for the daemon
  std::string DataDir;        // the data folder
};

// What New is given: what the handlers use, each from the composition root. An absent one is
// named so in its type; the handlers that need it answer without it as their comments say.
// The audit entries that wait for the store (it refused their writes), why, and those dropped.
struct AuditWaiting {
  int64_t waiting = 0;
  std::string reason;
  int64_t dropped = 0;
};

struct Deps {
  std::string addr;
  std::string version;
  std::string workerBaseURL;
  std::string dataDir;
  base::OptionalRef<db::DB> database = {};
  std::vector<std::string> discoveryWarnings;
  std::map<std::string, std::string> clientDiscoveryStates;
  // The client files are read again for each request of the warnings and the clients list, so a
  // file broken or mended while the daemon runs shows at once; discoveryWarnings then holds only
  // the start's other warnings (the vault's), and clientDiscoveryStates is not read.
  bool liveDiscovery = false;
  // Mounts the gateway's routes (/mcp, /sse, /agent) on the root router; absent without a gateway.
  std::function<void(http::Router&)> mountGatewayRoutes;
  // The vault's secret store and the upstream OAuth manager; both absent without a vault key.
  base::OptionalRef<secrets::SecretStore> secretStore = {};
  base::OptionalRef<oauth::OAuthManager> oauthManager = {};
  // The activity hub behind /api/ws/activity and /api/dev/broadcast.
  std::shared_ptr<hub::Hub> hub;
  // The server inventory, and the sync of project MCP files that handlers run after changes.
  std::shared_ptr<registry::Registry> registry;
  std::shared_ptr<configwriter::ProjectSync> projectSync;
  // The gateway (its upstreams, endpoints and tool gate); absent in tests of the bare API.
  base::OptionalRef<gateway::Gateway> gateway = {};
  // What the gateway shares with the handlers that write it: the open exec sessions, the
  // tools' review statuses, and the signal that stored settings changed (which the gateway's
  // copies of them listen to). Each absent without a gateway.
  base::OptionalRef<gateway::ExecSessionRegistry> execSessions = {};
  base::OptionalRef<gateway::IntegrityStore> integrity = {};
  base::OptionalRef<gateway::SettingsChanged> settingsChanged = {};
  // The engines the rule, approval and identity routes use; each absent without a gateway.
  base::OptionalRef<policy::PolicyEngine> policy = {};
  base::OptionalRef<policy::RulesetResolver> resolver = {};
  base::OptionalRef<intercept::InterceptionEngine> intercept = {};
  base::OptionalRef<identity::CGPKeyStore> cgpKeys = {};
  // The catalogue of installable servers; absent: its routes answer as having none.
  base::OptionalRef<mcpregistry::RegistryStore> catalogue = {};
  // What the audit engine holds back; absent without an engine.
  std::function<AuditWaiting()> auditWaiting;
};

class Server {
 public:
  explicit Server(Deps deps);
  ~Server();

  const Config& cfg() const { return cfg_; }
  // Records the listener's address (host:port with the bound port); called once before serving.
  void SetListenAddr(const std::string& addr);
  // The bound port (0 before SetListenAddr).
  int Port() const { return port_.load(); }
  bool HasGateway() const { return static_cast<bool>(mountGatewayRoutes_); }

  // What the handlers use. Each may be absent (null) where Deps says so; handlers test before use.
  db::DB* Database() const { return database_.get(); }
  gateway::Gateway* Gateway() const { return gateway_.get(); }
  gateway::ExecSessionRegistry* ExecSessions() const { return execSessions_.get(); }
  gateway::IntegrityStore* Integrity() const { return integrity_.get(); }
  policy::PolicyEngine* Policy() const { return policy_.get(); }
  policy::RulesetResolver* Resolver() const { return resolver_.get(); }
  intercept::InterceptionEngine* Interception() const { return intercept_.get(); }
  identity::CGPKeyStore* KeyStore() const { return cgpKeys_.get(); }
  const std::shared_ptr<hub::Hub>& ActivityHub() const { return hub_; }
  autostart::Installer& ServiceInstaller() const { return *installer_; }
  secrets::SecretStore* Secrets() const { return secretStore_.get(); }
  oauth::OAuthManager* OAuth() const { return oauthManager_.get(); }
  registry::Registry* Inventory() const { return registry_.get(); }
  configwriter::ProjectSync* ProjectFiles() const { return projectSync_.get(); }
  mcpregistry::RegistryStore* Catalogue() const { return catalogue_.get(); }
  const std::vector<std::string>& DiscoveryWarnings() const { return discoveryWarnings_; }
  bool LiveDiscovery() const { return liveDiscovery_; }
  AuditWaiting AuditBacklog() const { return auditWaiting_ ? auditWaiting_() : AuditWaiting{}; }
  const std::map<std::string, std::string>& ClientDiscoveryStates() const { return clientDiscoveryStates_; }
  // Browser sign-ins to team organisations in progress.
  AccountStatus& SignIns() { return signIns_; }

  // Offers {"data":payload,"type":name} to the activity hub without waiting: dropped without
  // a hub or when its queue is full; neither changes the caller's reply.
  void SendHub(std::string_view name, const boost::json::value& payload) const;
  // Tells whoever keeps a copy of stored settings that a handler has written them; returns once
  // they have caught up. Nothing without a gateway.
  void SettingsWritten(const base::Context& ctx, const gateway::SettingsChange& change) const;

  // Work that handlers start to outlive their request (probes, project syncs): each task has
  // a context and time-out of its own.
  base::TaskGroup& Background() { return background_; }
  // Refuses new background work and waits for the running tasks until deadline; those still
  // running then are cancelled. The daemon calls it before the store closes. True when none was left.
  bool WaitBackground(std::chrono::steady_clock::time_point deadline);

  // The routes New mounted, in order: /api first, then the root routes.
  const std::vector<MountedRoute>& MountedRoutes() const { return mounted_; }

 private:
  friend std::pair<std::unique_ptr<http::Router>, std::unique_ptr<Server>> New(Deps deps);
  Config cfg_;
  std::atomic<int> port_{0};
  base::OptionalRef<db::DB> database_;
  std::vector<std::string> discoveryWarnings_;
  bool liveDiscovery_ = false;
  std::map<std::string, std::string> clientDiscoveryStates_;
  std::function<void(http::Router&)> mountGatewayRoutes_;
  std::unique_ptr<autostart::Installer> installer_;
  base::OptionalRef<secrets::SecretStore> secretStore_;
  base::OptionalRef<oauth::OAuthManager> oauthManager_;
  std::shared_ptr<hub::Hub> hub_;
  std::shared_ptr<registry::Registry> registry_;
  std::shared_ptr<configwriter::ProjectSync> projectSync_;
  base::OptionalRef<gateway::Gateway> gateway_;
  base::OptionalRef<gateway::ExecSessionRegistry> execSessions_;
  base::OptionalRef<gateway::IntegrityStore> integrity_;
  base::OptionalRef<gateway::SettingsChanged> settingsChanged_;
  base::OptionalRef<policy::PolicyEngine> policy_;
  base::OptionalRef<policy::RulesetResolver> resolver_;
  base::OptionalRef<intercept::InterceptionEngine> intercept_;
  base::OptionalRef<identity::CGPKeyStore> cgpKeys_;
  base::OptionalRef<mcpregistry::RegistryStore> catalogue_;
  std::function<AuditWaiting()> auditWaiting_;
  std::vector<MountedRoute> mounted_;
  AccountStatus signIns_;
  // Last: its tasks use the members above, so it is joined before they go.
  base::TaskGroup background_;
};

// Builds the Server and the router together: the root middlewares (Host check, request id,
// request logger, cross-site guard), the route table with the handlers of the groups under
// api/ (501 for the routes no group builds yet), the gateway's routes and the dashboard.
std::pair<std::unique_ptr<http::Router>, std::unique_ptr<Server>> New(Deps deps);

}  // namespace corvd::server
