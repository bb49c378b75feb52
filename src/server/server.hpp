#pragma once
// The REST server: the value that carries what the /api handlers need, and the one router
// that every HTTP request of the daemon passes (REST API, gateway endpoints, dashboard).
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "autostart/autostart.hpp"
#include "db/db.hpp"
#include "http/router.hpp"
#include "hub/hub.hpp"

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
}

namespace corvd::server {

struct Config {
  std::string Addr;           // host:port; the bound address once SetListenAddr ran
  std::string Version;        // reported by the health and status routes
  std::string WorkerBaseURL;  // team-service override; empty for the daemon
  std::string DataDir;        // the data folder
};

// What New is given. Components of later subsystems join this list as they land.
struct Deps {
  std::string addr;
  std::string version;
  std::string workerBaseURL;
  std::string dataDir;
  db::DB* database = nullptr;
  std::vector<std::string> discoveryWarnings;
  std::map<std::string, std::string> clientDiscoveryStates;
  // Mounts the gateway's routes (/mcp, /sse, /agent) on the root router; absent without a gateway.
  std::function<void(http::Router&)> mountGatewayRoutes;
  // The vault's secret store and the upstream OAuth manager; both absent without a vault key.
  secrets::SecretStore* secretStore = nullptr;
  oauth::OAuthManager* oauthManager = nullptr;
  // The activity hub behind /api/ws/activity and /api/dev/broadcast.
  std::shared_ptr<hub::Hub> hub;
  // The server inventory, and the sync of project MCP files that handlers run after changes.
  std::shared_ptr<registry::Registry> registry;
  std::shared_ptr<configwriter::ProjectSync> projectSync;
  // The gateway: its interception engine decides held calls, its key store signs.
  gateway::Gateway* gateway = nullptr;
};

class Server {
 public:
  explicit Server(Deps deps);

  const Config& cfg() const { return cfg_; }
  // Records the listener's address (host:port with the bound port); called once before serving.
  void SetListenAddr(const std::string& addr);
  // The bound port (0 before SetListenAddr).
  int Port() const { return port_.load(); }
  bool HasGateway() const { return static_cast<bool>(mountGatewayRoutes_); }
  registry::Registry* Inventory() const { return registry_.get(); }
  configwriter::ProjectSync* ProjectFiles() const { return projectSync_.get(); }

  // Handlers of this package.
  void handleGetStatus(http::ResponseWriter& w, http::Request& r);
  void handleServiceStatus(http::ResponseWriter& w, http::Request& r);
  void handleServiceInstall(http::ResponseWriter& w, http::Request& r);
  void handleServiceUninstall(http::ResponseWriter& w, http::Request& r);
  // The activity feed's WebSocket and the development broadcast (activity.cpp).
  void handleActivityWS(http::ResponseWriter& w, http::Request& r);
  void handleDevBroadcast(http::ResponseWriter& w, http::Request& r);
  // Approvals of held calls and inbound tool changes (approvals.cpp).
  void handleListPendingApprovals(http::ResponseWriter& w, http::Request& r);
  void handleListRecentDecisions(http::ResponseWriter& w, http::Request& r);
  void handleDecision(http::ResponseWriter& w, http::Request& r);
  void handlePendingCount(http::ResponseWriter& w, http::Request& r);
  void handleApprovalAction(http::ResponseWriter& w, http::Request& r);
  // The routing of a shim's server (shim_config.cpp).
  void handleShimConfig(http::ResponseWriter& w, http::Request& r);
  // The gateway identity's key set at /.well-known/cgp-jwks.json.
  void handleJWKS(http::ResponseWriter& w, http::Request& r);

 private:
  friend std::pair<std::unique_ptr<http::Router>, std::unique_ptr<Server>> New(Deps deps);
  Config cfg_;
  std::atomic<int> port_{0};
  db::DB* database_;
  std::vector<std::string> discoveryWarnings_;
  std::map<std::string, std::string> clientDiscoveryStates_;
  std::function<void(http::Router&)> mountGatewayRoutes_;
  std::unique_ptr<autostart::Installer> installer_;
  secrets::SecretStore* secretStore_ = nullptr;
  oauth::OAuthManager* oauthManager_ = nullptr;
  std::shared_ptr<hub::Hub> hub_;
  std::shared_ptr<registry::Registry> registry_;
  std::shared_ptr<configwriter::ProjectSync> projectSync_;
  gateway::Gateway* gateway_ = nullptr;

  void sendHubMessage(std::string_view name, const boost::json::value& payload) const;
  void decideInboundEvent(http::ResponseWriter& w, http::Request& r, const std::string& ref,
                          const std::string& serverId, const std::string& toolName, const std::string& kind);
  // Pushes an integrity decision to the team service for servers in audited routing.
  void syncToolIntegrityToD1(std::string_view serverId, std::string_view toolName, std::string_view status,
                             std::string_view approvedAt);
};

// Builds the Server and the router together: the root middlewares (Host check, request id,
// request logger), the /api route table, the root routes, the gateway's routes and the dashboard.
std::pair<std::unique_ptr<http::Router>, std::unique_ptr<Server>> New(Deps deps);

}  // namespace corvd::server
