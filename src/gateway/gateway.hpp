#pragma once
// Gateway: the daemon's MCP side. It holds the configuration of every upstream MCP server, the
// proxy MCP server built for each (served at /mcp/{id} and /sse/{id}) and the upstream
// connection of every client session, and owns the parts that do the other jobs: the tool
// gate, the native tools' filters, the project watch, the per-server logs, the team lookups and
// the optimizer's upkeep. The daemon builds it once from its dependencies, starts it and shuts
// it down at exit.
#include <atomic>
#include <boost/json.hpp>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/task_group.hpp"
#include "db/db.hpp"
#include "db/rows_rulesets.hpp"
#include "gateway/config.hpp"
#include "gateway/context.hpp"
#include "gateway/dependencies.hpp"
#include "gateway/native_filters.hpp"
#include "gateway/optimizer_upkeep.hpp"
#include "gateway/project_watch.hpp"
#include "gateway/server_logs.hpp"
#include "gateway/session_registry.hpp"
#include "gateway/team_lookup.hpp"
#include "gateway/tool_gate.hpp"
#include "gateway/upstream.hpp"
#include "http/router.hpp"
#include "mcp/server.hpp"

namespace corvd::audit {
class AuditEngine;
}
namespace corvd::intercept {
class InterceptionEngine;
}
namespace corvd::oauth {
class OAuthManager;
}
namespace corvd::policy {
class PolicyEngine;
class RulesetResolver;
}  // namespace corvd::policy
namespace corvd::secrets {
class SecretStore;
}
namespace corvd::mcp {
class StreamableHTTPServer;
class SSEServer;
}  // namespace corvd::mcp

namespace corvd::gateway {

class AgentHandler;
class GatewayPorts;
class Optimizer;

// How long setting one upstream up may take (start-up, retry, run-time addition).
inline constexpr std::chrono::seconds kSetupTimeout{15};
// Streamable sessions without requests for this long are ended.
inline constexpr std::chrono::minutes kSessionIdleLimit{5};

// The proxy MCP server of one upstream and its two HTTP faces. Held by shared pointer so that
// a request being served keeps what it uses alive when a new set-up replaces it.
struct Proxy {
  std::shared_ptr<mcp::Server> server;
  std::unique_ptr<mcp::StreamableHTTPServer> streamable;
  std::unique_ptr<mcp::SSEServer> sse;
  ~Proxy();  // the HTTP faces go first: they end their sessions on the server
};

class Gateway {
 public:
  // Built whole: everything it uses arrives here.
  explicit Gateway(Dependencies deps);
  ~Gateway();
  Gateway(const Gateway&) = delete;
  Gateway& operator=(const Gateway&) = delete;

  // ---- what changes while it runs: one narrow call each ----
  // The log-only mode (the setting can be switched from the dashboard).
  void SetLogOnlyMode(bool on) { logOnlyMode_.store(on); }
  // The listening port, once the listener has bound it.
  void SetGatewayPort(int port) { gatewayPort_.store(port); }

  // Loads the integrity statuses, runs the start-up housekeeping on the servers table and
  // sets every upstream up in the background (15 s each). Never waits for an upstream; always
  // succeeds.
  base::Status Start(const base::Context& ctx, std::vector<ServerConfig> configs);
  // The tool-call middleware of the in-daemon control-plane server: its calls pass the policy,
  // park and audit stages of the road under the control plane's own ruleset.
  mcp::ToolMiddleware ControlPlaneMiddleware();
  // Closes every client session's upstream connection; returns once all are closed. Then writes
  // the usage counted since the last flush, while the store is still open.
  void Shutdown(const base::Context& ctx);

  // ---- accessors ----
  gateway::AgentHandler& Agents() { return *agentHandler_; }
  // Background work of tool calls (the always-allow store write).
  base::TaskGroup& CallTasks() { return callTasks_; }
  bool LogOnlyMode() const { return logOnlyMode_.load(); }
  int GatewayPort() const { return gatewayPort_.load(); }
  const std::string& Version() const { return version_; }
  // The proxy of a set-up upstream; null when the id is not set up.
  std::shared_ptr<Proxy> ProxyFor(std::string_view serverId) const;
  // The configuration of a set-up upstream, as published at set-up.
  std::optional<ServerConfig> ConfigFor(std::string_view serverId) const;
  bool IsSkipped(std::string_view serverId) const;
  SessionRegistry& Sessions() { return sessions_; }
  // The cap on each server's live session connections.
  UpstreamLimiter& UpstreamLimit() { return *upstreamLimit_; }

  // ---- its parts (each header says what the part does and what it may touch) ----
  ServerLogs& Logs() { return logs_; }
  TeamLookup& Teams() { return teams_; }
  ToolGate& Tools() { return tools_; }
  NativeFilters& Filters() { return *filters_; }
  ProjectWatch& Projects() { return projects_; }
  OptimizerUpkeep& Upkeep() { return upkeep_; }

  // ---- run-time operations ----
  // Sets one upstream up in the background (15 s from now, not bound to the caller); a
  // failure is only logged and never retried.
  void AddServer(const base::Context& ctx, const ServerConfig& cfg);
  // Offers a message to the hub without waiting; dropped without a hub or when its queue is full.
  void sendHub(std::string_view name, const boost::json::value& payload) const;
  // Servers whose launch data changed get their upstream set up again from their rows, so the
  // gateway calls the new address or command line.
  void reloadUpstreams(const base::Context& ctx, const std::vector<std::string>& serverIds);

  // ---- HTTP endpoints ----
  // The control plane's MCP handler, when given, is served at /mcp/corvendal.
  void MountRoutes(http::Router& router, http::Handler controlPlane = {});
  // Takes a place under the server's cap for the session the request opens (when it opens
  // one) and hands it to the register hook through the request's context; past the cap, answers
  // the refusal itself and returns false.
  bool reserveSessionUpstream(http::ResponseWriter& w, http::Request& req, const std::string& serverId,
                              bool opensSession);
  static bool opensSession(http::Request& req);
  void dispatch(http::ResponseWriter& w, http::Request& req);
  void dispatchSSE(http::ResponseWriter& w, http::Request& req);
  void dispatchSSEMessage(http::ResponseWriter& w, http::Request& req);
  // After a completed OAuth sign-in: sets the upstream up in the background at once (15 s), as a
  // start would from its stored row (cfg), so its endpoints and shim sessions answer without a
  // restart; a skipped set-up stops counting as skipped once this one succeeds. An upstream already set up is left as
  // it is (its new sessions take the token as they open); a failed set-up is kept as skipped, for the agent path to
  // retry.
  void SetUpSignedIn(const ServerConfig& cfg);
  // Sets a skipped upstream up again (15 s); true once it is set up. Used by the agent path.
  bool retrySkipped(const base::Context& ctx, std::string_view serverId);
  // Waits, within ctx, for a set-up that AddServer started for this server, so a client that
  // connects right after an install or activation is served instead of told the server is unknown.
  void waitForAddedServer(const base::Context& ctx, std::string_view serverId);

  // ---- upstream set-up ----
  // True when the server's row waits for the user's activation (never set up, never probed).
  bool isPendingActivation(const base::Context& ctx, std::string_view serverId) const;
  base::Status setupServer(const base::Context& ctx, ServerConfig cfg);
  // The row's conn_status from the gateway's own upstream connection: "connected" with
  // last_seen_at now, or "disconnected" keeping the last time it was seen.
  void recordConnState(std::string_view serverId, bool connected);
  // True for a server whose traffic goes through the gateway (not called directly by its
  // clients, not waiting for activation): its state is the gateway's to record.
  bool ownsConnState(const base::Context& ctx, std::string_view serverId) const;

  // ---- launch configuration and credentials ----
  std::map<std::string, std::string> resolveCredentials(const base::Context& ctx, std::string_view serverId,
                                                        std::string_view rulesetId,
                                                        const std::map<std::string, std::string>& env);
  std::vector<std::string> resolveArgs(const base::Context& ctx, const std::vector<std::string>& args);
  // (missing, message) for a set-up server whose stored environment names a secret the vault lacks.
  std::pair<bool, std::string> checkMissingServerSecrets(const base::Context& ctx, std::string_view serverId);
  void scrubPlaintextCredentials(const base::Context& ctx);
  void ensureMCPToolsSentinel(const base::Context& ctx);

 private:
  void log(std::string_view line) const;
  void startTask(std::function<void()> fn);
  // Sets cfg up on a task of its own, bound by the set-up time-out from now; done runs with the
  // outcome before the server stops counting as being added (waitForAddedServer).
  void setUpInBackground(const ServerConfig& cfg, std::function<void(const ServerConfig&, const base::Status&)> done);
  // The tool-call middleware of one proxy server: the shaping layer around the policy step.
  std::vector<mcp::ToolMiddleware> toolCallMiddleware(const std::string& serverId);

  void onRegisterSession(const base::Context& ctx, const ServerConfig& published,
                         const std::shared_ptr<mcp::ClientSession>& session);
  void onUnregisterSession(const ServerConfig& cfg, const std::shared_ptr<mcp::ClientSession>& session);
  base::Result<mcp::CallToolResult> forwardToolCall(const base::Context& ctx, const mcp::CallToolRequest& req);

  // What it was built from; the members below name the parts of it the gateway's own files use.
  const Dependencies deps_;
  policy::PolicyEngine* const policy_;
  policy::RulesetResolver* const resolver_;
  audit::AuditEngine* const auditEng_;
  secrets::SecretStore* const secretStore_;
  oauth::OAuthManager* const oauthMgr_;
  const LineLogger logger_;
  const std::string version_;
  intercept::InterceptionEngine* const interceptEng_;
  std::atomic<bool> logOnlyMode_;
  std::atomic<int> gatewayPort_;
  const HubSink activityHub_;
  db::DBTX* const dbWrite_;
  db::DB* const database_;
  const std::shared_ptr<gateway::Optimizer> optimizer_;
  // Lives as long as the gateway: set-up tasks started without a caller's context end with it.
  // Made before the parts, which bound their own work by it.
  base::CancelFunc stopLife_;
  const base::Context lifeCtx_;

  // The parts, built in this order, each from the dependencies it uses. The destructor stops
  // their work in the order it writes down; they go after everything declared below them.
  ServerLogs logs_;
  TeamLookup teams_;
  ToolGate tools_;
  // Parks the native tools' approval-mode calls as the road parks a proxy's.
  const std::unique_ptr<GatewayPorts> desk_;
  const std::unique_ptr<NativeFilters> filters_;
  OptimizerUpkeep upkeep_;
  ProjectWatch projects_;
  // The shim endpoint; stopped first when the gateway goes.
  std::unique_ptr<AgentHandler> agentHandler_;
  // Background work of tool calls that outlives the call (an always-allow written to the store).
  base::TaskGroup callTasks_;

  // Client sessions are declared before the proxies, so that a proxy's sessions, ended when it
  // goes away, still find their connections.
  SessionRegistry sessions_;
  std::shared_ptr<UpstreamLimiter> upstreamLimit_ = UpstreamLimiter::Create();

  std::mutex addingMu_;  // the servers AddServer is setting up
  std::condition_variable addingCv_;
  std::multiset<std::string, std::less<>> adding_;
  mutable std::shared_mutex mu_;  // the maps below
  std::map<std::string, std::shared_ptr<Proxy>, std::less<>> proxies_;
  // Per server, the number of the set-up started last and of the one whose proxy is mounted: an
  // older set-up that ends after a newer one (a start-up set-up overtaken by a protect) does not
  // replace the newer proxy.
  std::map<std::string, uint64_t, std::less<>> setupStarted_;
  std::map<std::string, uint64_t, std::less<>> setupMounted_;
  std::map<std::string, ServerConfig, std::less<>> serverConfigs_;
  std::map<std::string, ServerConfig, std::less<>> skippedConfigs_;
  identity::CGPKeyStore* const cgpKeys_;

  // Background set-up tasks; declared last so that they are joined before anything they use
  // goes away.
  std::mutex tasksMu_;
  std::vector<std::jthread> tasks_;
};

}  // namespace corvd::gateway
