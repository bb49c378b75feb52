#pragma once
// UpstreamSet: the upstream servers the gateway serves. For each it keeps the proxy MCP server
// built at set-up (served at /mcp/{id} and /sse/{id}) and the configuration published with it;
// it sets servers up (at start, on an addition, after a sign-in, again when their launch data
// changes), remembers the ones whose set-up failed for a later retry, records the connection
// state of the servers it reaches, and does the start-up housekeeping of the servers table.
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/optional_ref.hpp"
#include "gateway/config.hpp"
#include "gateway/upstream.hpp"
#include "mcp/server.hpp"

namespace corvd::db {
class DB;
class DBTX;
}  // namespace corvd::db
namespace corvd::oauth {
class OAuthManager;
}
namespace corvd::secrets {
class SecretStore;
}
namespace corvd::mcp {
class StreamableHTTPServer;
class SSEServer;
}  // namespace corvd::mcp

namespace corvd::gateway {

class Optimizer;
class ServerLogs;
class TeamLookup;
class ToolGate;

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

// What the owner puts on every proxy server the set builds: the road of its tool calls and the
// hooks of its client sessions (the MCP endpoints', which serve those sessions). Called only
// while servers are being set up, never from the set's constructor.
struct ProxyWiring {
  std::function<std::vector<mcp::ToolMiddleware>(const std::string& serverId)> toolCallRoad;
  // A client session opened on the proxy of the configuration (as published at set-up).
  std::function<void(const base::Context&, const ServerConfig&, const std::shared_ptr<mcp::ClientSession>&)>
      onRegisterSession;
  std::function<void(const ServerConfig&, const std::shared_ptr<mcp::ClientSession>&)> onUnregisterSession;
  // A tools/call of a client session, forwarded on that session's own upstream connection.
  mcp::ToolHandler forwardToolCall;
};

class UpstreamSet {
 public:
  // What the set uses. The engines are the daemon's (each may be absent), the parts the
  // gateway's; life bounds the set-up tasks that no caller waits for.
  struct Uses {
    base::OptionalRef<db::DB> database;
    base::OptionalRef<db::DBTX> dbWrite;
    base::OptionalRef<secrets::SecretStore> secrets;
    base::OptionalRef<oauth::OAuthManager> oauth;
    base::OptionalRef<identity::CGPKeyStore> cgpKeys;
    std::string version;
    LineLogger logger;
    std::shared_ptr<Optimizer> optimizer;
    ServerLogs& logs;
    TeamLookup& team;
    ToolGate& tools;
    const base::Context& life;
    ProxyWiring wiring;
  };
  explicit UpstreamSet(Uses uses);
  // Joins the set-up tasks still running (each ends within its set-up bound once life ends).
  ~UpstreamSet();
  UpstreamSet(const UpstreamSet&) = delete;
  UpstreamSet& operator=(const UpstreamSet&) = delete;

  // Runs the start-up housekeeping on the servers table, then sets every upstream up in the
  // background (15 s each); never waits for one. Each counts as being added until its set-up
  // ends, and a failed one is kept as skipped.
  void Start(const base::Context& ctx, std::vector<ServerConfig> configs);
  // Joins the set-up tasks and drops every proxy, ending their client sessions (whose
  // unregister hooks run now). Once life has ended; the gateway calls it as it goes.
  void Stop();

  // ---- the set as it stands ----
  // The proxy of a set-up upstream; null when the id is not set up.
  std::shared_ptr<Proxy> ProxyFor(std::string_view serverId) const;
  // The configuration of a set-up upstream, as published at set-up.
  std::optional<ServerConfig> ConfigFor(std::string_view serverId) const;
  bool IsSkipped(std::string_view serverId) const;

  // ---- run-time set-up ----
  // Sets one upstream up in the background (15 s from now, not bound to the caller); a
  // failure is only logged and never retried.
  void AddServer(const base::Context& ctx, const ServerConfig& cfg);
  // After a completed OAuth sign-in: sets the upstream up in the background at once (15 s), as a
  // start would from its stored row (cfg), so its endpoints and shim sessions answer without a
  // restart; a skipped set-up stops counting as skipped once this one succeeds. An upstream
  // already set up is left as it is (its new sessions take the token as they open); a failed
  // set-up is kept as skipped, for the agent path to retry.
  void SetUpSignedIn(const ServerConfig& cfg);
  // Sets a skipped upstream up again (15 s); true once it is set up. Used by the agent path.
  bool retrySkipped(const base::Context& ctx, std::string_view serverId);
  // Waits, within ctx, for a set-up that AddServer started for this server, so a client that
  // connects right after an install or activation is served instead of told the server is unknown.
  void waitForAddedServer(const base::Context& ctx, std::string_view serverId);
  // Servers whose launch data changed get their upstream set up again from their rows, so the
  // gateway calls the new address or command line.
  void reloadUpstreams(const base::Context& ctx, const std::vector<std::string>& serverIds);
  // Sets one upstream up now, within ctx: the enumeration connection, the recorded tool list,
  // and the proxy server mounted in place of an older one.
  base::Status setupServer(const base::Context& ctx, ServerConfig cfg);

  // ---- connection state ----
  // True when the server's row waits for the user's activation (never set up, never probed).
  bool isPendingActivation(const base::Context& ctx, std::string_view serverId) const;
  // The row's conn_status from the gateway's own upstream connection: "connected" with
  // last_seen_at now, or "disconnected" keeping the last time it was seen.
  void recordConnState(std::string_view serverId, bool connected);
  // True for a server whose traffic goes through the gateway (not called directly by its
  // clients, not waiting for activation): its state is the gateway's to record.
  bool ownsConnState(const base::Context& ctx, std::string_view serverId) const;

  // ---- launch configuration and credentials (credentials.cpp) ----
  // A client session's launch environment: credential bindings (a ruleset's over the server's),
  // plaintext credentials refused, vault references resolved.
  std::map<std::string, std::string> resolveCredentials(const base::Context& ctx, std::string_view serverId,
                                                        std::string_view rulesetId,
                                                        const std::map<std::string, std::string>& env);
  std::vector<std::string> resolveArgs(const base::Context& ctx, const std::vector<std::string>& args);
  // (missing, message) for a set-up server whose stored environment names a secret the vault lacks.
  std::pair<bool, std::string> checkMissingServerSecrets(const base::Context& ctx, std::string_view serverId);

  // ---- start-up housekeeping of the servers table (housekeeping.cpp) ----
  void scrubPlaintextCredentials(const base::Context& ctx);
  void ensureMCPToolsSentinel(const base::Context& ctx);

 private:
  void log(std::string_view line) const;
  void startTask(std::function<void()> fn);
  void markAdding(const std::string& serverId);
  void doneAdding(const std::string& serverId);
  // Sets cfg up on a task of its own, bound by the set-up time-out from now; done runs with the
  // outcome before the server stops counting as being added (waitForAddedServer).
  void setUpInBackground(const ServerConfig& cfg, std::function<void(const ServerConfig&, const base::Status&)> done);
  std::shared_ptr<Proxy> buildProxy(const ServerConfig& cfg, const std::vector<mcp::Tool>& tools);

  const base::OptionalRef<db::DB> database_;
  const base::OptionalRef<db::DBTX> dbWrite_;
  const base::OptionalRef<secrets::SecretStore> secrets_;
  const base::OptionalRef<oauth::OAuthManager> oauth_;
  const base::OptionalRef<identity::CGPKeyStore> cgpKeys_;
  const std::string version_;
  const LineLogger logger_;
  const std::shared_ptr<Optimizer> optimizer_;
  ServerLogs& logs_;
  TeamLookup& team_;
  ToolGate& tools_;
  const base::Context& life_;
  const ProxyWiring wiring_;

  std::mutex addingMu_;  // the servers being set up that a client may wait for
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

  // Background set-up tasks; declared last so that they are joined before anything they use
  // goes away.
  std::mutex tasksMu_;
  std::vector<std::jthread> tasks_;
};

}  // namespace corvd::gateway
