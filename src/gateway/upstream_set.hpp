#pragma once
// UpstreamSet: the upstream servers the gateway serves. For each it keeps the proxy MCP server
// built at set-up (served at /mcp/{id} and /sse/{id}) and the configuration published with it;
// it sets servers up (at start, on an addition, after a sign-in, again when their launch data
// changes), remembers the ones whose set-up failed for a later retry, records the connection
// state of the servers it reaches, and does the start-up housekeeping of the servers table.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/optional_ref.hpp"
#include "base/task_group.hpp"
#include "gateway/config.hpp"
#include "gateway/setup_limits.hpp"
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

namespace corvd::optimizer {
class Optimizer;
}

namespace corvd::gateway {

class ConnStates;
class ProxySessions;
class ServerCredentials;
class ServerLogs;
class TeamLookup;
class ToolGate;

// Streamable sessions without requests for this long are ended.
inline constexpr std::chrono::minutes kSessionIdleLimit{5};

// Where the set-up of one server stands.
enum class SetupPhase {
  Unknown,   // the set never heard of it
  Waiting,   // its turn at start-up has not come yet
  Starting,  // a set-up runs
  Ready,     // its proxy is mounted
  Failed,    // its last set-up failed; tried again on a later call
};

struct SetupState {
  SetupPhase phase = SetupPhase::Unknown;
  std::string name;                             // the server's name
  std::string error;                            // Failed: why the last set-up failed
  std::chrono::system_clock::time_point since;  // when this phase began
};

// The proxy MCP server of one upstream and its two HTTP faces. Held by shared pointer so that
// a request being served keeps what it uses alive when a new set-up replaces it.
struct Proxy {
  std::shared_ptr<mcp::Server> server;
  std::unique_ptr<mcp::StreamableHTTPServer> streamable;
  std::unique_ptr<mcp::SSEServer> sse;
  ~Proxy();  // the HTTP faces go first: they end their sessions on the server
};

// What a caller that needs a server finds: its proxy and configuration when it is set up,
// else where its set-up stands.
struct Reach {
  std::shared_ptr<Proxy> proxy;
  std::optional<ServerConfig> cfg;
  SetupState state;
  // The answer for a caller that found no proxy: "unknown server %q" for a server the set does
  // not know, else why it cannot be served yet ("server %q did not start: <why>; see corvd logs
  // <name>", or that it is still starting).
  std::string Refusal(std::string_view serverId) const;
};

// The reason of a set-up that its bound ended: "did not answer within 150 s".
std::string DidNotAnswer(std::chrono::nanoseconds limit);

// What a probe of a server found when the set-up answered it.
struct ProbeTurn {
  // Ready: the set-up it joined (or began) mounted the server; Failed: that set-up failed;
  // Starting: it still ran when the probe stopped waiting; Unknown: no set-up answered, and the
  // probe ran its own start (ownStart).
  SetupPhase phase = SetupPhase::Unknown;
  std::string error;       // Failed: why
  std::string stderrText;  // Failed: what the program wrote on standard error while it started
  bool deadline = false;   // Failed: the set-up ran out of time
  bool ownStart = false;   // Unknown: the probe's own start ran (else it gave up waiting)
};

// A probe's own start of the server, given the launch data every start runs with (or why there
// is none: a secret the vault lacks).
using ProbeStart = std::function<void(const base::Result<ServerConfig>& launch)>;

// Builds the road of a proxy server's tool calls, for the configuration it is set up with.
// Called only while servers are being set up, never from the set's constructor.
using RoadFactory = std::function<std::vector<mcp::ToolMiddleware>(const ServerConfig& served)>;

class UpstreamSet {
 public:
  // What the set uses. The engines are the daemon's (each may be absent), the parts the
  // gateway's; life bounds the set-up tasks that no caller waits for. Every proxy it builds
  // hands its client sessions' upstream connections to sessions and its tool calls to the
  // road the factory builds.
  struct Uses {
    base::OptionalRef<db::DB> database;
    base::OptionalRef<db::DBTX> dbWrite;
    base::OptionalRef<secrets::SecretStore> secrets;
    base::OptionalRef<oauth::OAuthManager> oauth;
    base::OptionalRef<identity::CGPKeyStore> cgpKeys;
    std::string version;
    LineLogger logger;
    std::shared_ptr<optimizer::Optimizer> optimizer;
    ServerLogs& logs;
    TeamLookup& team;
    ToolGate& tools;
    ConnStates& states;
    ProxySessions& sessions;
    // What every start of a server is launched with, the set-up's own included.
    ServerCredentials& credentials;
    RoadFactory road;
    const base::Context& life;
    std::chrono::nanoseconds setupTimeout = kSetupTimeout;
    std::chrono::nanoseconds retryBackoff = kRetryBackoffFirst;
  };
  explicit UpstreamSet(Uses uses);
  // Stops as Stop does.
  ~UpstreamSet();
  UpstreamSet(const UpstreamSet&) = delete;
  UpstreamSet& operator=(const UpstreamSet&) = delete;

  // Runs the start-up housekeeping on the servers table (credentials found in plaintext move to
  // the vault, and the configurations given carry their references from then on), then sets
  // every upstream up in the background, a bounded number at a time; never waits for one. A
  // failed one is kept, to be tried again on a later call.
  void Start(const base::Context& ctx, std::vector<ServerConfig> configs);
  // Waits (bounded) for the set-ups still running, once life has ended, and drops every proxy,
  // ending their client sessions (whose unregister hooks run now). Nothing is set up afterwards.
  void Stop();

  // ---- the set as it stands ----
  // The proxy of a set-up upstream; null when the id is not set up.
  std::shared_ptr<Proxy> ProxyFor(std::string_view serverId) const;
  // The configuration of a set-up upstream, as published at set-up.
  std::optional<ServerConfig> ConfigFor(std::string_view serverId) const;
  // True for a server whose last set-up failed.
  bool IsSkipped(std::string_view serverId) const;
  SetupState StateOf(std::string_view serverId) const;

  // ---- set-up on demand ----
  // One set-up per server at a time, whoever asks: a second request while one runs joins it (or,
  // with other launch data, is set up once it ends). Each runs in the background, bounded by the
  // set-up time-out and not by the caller.
  //
  // Sets one upstream up now (an install, an activation, a protect, changed launch data). A
  // failure is logged and kept, to be tried again on a later call.
  void AddServer(const base::Context& ctx, const ServerConfig& cfg);
  // A removed server: its proxy goes (ending its client sessions and their connections), a
  // set-up of it still running mounts nothing, and its log file is closed.
  void RemoveServer(std::string_view serverId);
  // After a completed OAuth sign-in: as AddServer, unless the upstream is set up already (its
  // new sessions take the token as they open).
  void SetUpSignedIn(const ServerConfig& cfg);
  // What a caller finds for the server, waiting (within ctx and the caller's wait) for a set-up
  // under way. newest: even when a proxy is mounted, wait for the set-up under way, so a new
  // session binds to the proxy about to replace it. A server whose last set-up failed is tried
  // again when its back-off has passed.
  Reach Await(const base::Context& ctx, std::string_view serverId, bool newest = false);
  // Waits, within ctx, until no set-up of the server runs or waits its turn (tries nothing).
  void WaitSetUp(const base::Context& ctx, std::string_view serverId);
  // Sets a failed upstream up again when its back-off allows (or joins the try under way);
  // true once it is set up.
  bool retrySkipped(const base::Context& ctx, std::string_view serverId);
  // Servers whose launch data changed get their upstream set up again from their rows, so the
  // gateway calls the new address or command line.
  void reloadUpstreams(const base::Context& ctx, const std::vector<std::string>& serverIds);
  // Sets one upstream up now, within ctx, on the caller's thread: the enumeration connection,
  // the recorded tool list, and the proxy server mounted in place of an older one.
  base::Status setupServer(const base::Context& ctx, ServerConfig cfg);

  // A probe of the server (the Probe button, the probe after an install, a protect, a connect
  // or a sign-in), one start at a time whoever asks: it joins a set-up under way (or waiting its
  // turn) and is answered with its outcome; a server whose last set-up failed is set up again
  // now, from cfg (the user may have mended it), and answered with that. Otherwise (the server
  // is set up, or the set never set it up) start runs on the caller's thread as the server's one
  // start: no set-up of it begins until start returns (one asked for meanwhile begins then).
  // Waits within ctx and, for a set-up, at most joinWait (the set-up goes on); a probe that
  // gave up waiting is answered without start running.
  ProbeTurn Probe(const base::Context& ctx, const ServerConfig& cfg, std::chrono::nanoseconds joinWait,
                  const ProbeStart& start);

  // The launch data every start of the server runs with (its credentials resolved).
  base::Result<ServerConfig> LaunchFor(const base::Context& ctx, const ServerConfig& cfg);

  // True when the server's row waits for the user's activation (never set up, never probed).
  bool isPendingActivation(const base::Context& ctx, std::string_view serverId) const;

 private:
  // Who asked for a set-up, for the line that reports its failure.
  enum class Asker { Start, Add, SignIn, Retry, Probe };
  // One server's set-ups (setup_flight.cpp).
  struct Launch {
    SetupPhase phase = SetupPhase::Unknown;
    ServerConfig cfg;  // of the set-up running (or the last one)
    Asker asker = Asker::Start;
    // Asked for while a set-up ran, with other launch data: set up once it ends.
    std::optional<std::pair<ServerConfig, Asker>> next;
    bool startupSlot = false;  // the running set-up holds one of the start's places
    std::string error;
    // What the program wrote on standard error during the last set-up (read when asked: the
    // lines of a program that failed may still be arriving).
    std::function<std::string()> said;
    bool deadline = false;                   // the last set-up ran out of time
    bool probing = false;                    // a probe's own start runs: no set-up begins until it ends
    bool removed = false;                    // the server was removed while a set-up of it ran
    std::optional<base::CancelFunc> cancel;  // ends the set-up running
    int failures = 0;                        // in a row
    std::chrono::steady_clock::time_point retryAt;
    std::chrono::system_clock::time_point since;
  };

  void log(std::string_view line) const;
  // Under launchMu_: makes the launch a running set-up; the caller then calls run(id) unlocked.
  void beginLocked(Launch& l, const ServerConfig& cfg, Asker asker, bool startupSlot);
  // Asks for a set-up of cfg: joins one under way, else begins one.
  void request(const ServerConfig& cfg, Asker asker);
  // Runs the set-ups of one server on a task of the set, one after another while more are asked
  // for; a set-up that held a start's place hands it to the next server waiting.
  void run(const std::string& serverId);
  void flight(const base::Context& group, const std::string& serverId);
  // The next server waiting its turn at start-up, made a running set-up ("" when none).
  std::string nextWaitingLocked();
  std::string failureLine(Asker asker, const ServerConfig& cfg, std::string_view error) const;
  std::shared_ptr<Proxy> buildProxy(const ServerConfig& cfg, const std::vector<mcp::Tool>& tools);

  const base::OptionalRef<db::DB> database_;
  const base::OptionalRef<db::DBTX> dbWrite_;
  const base::OptionalRef<secrets::SecretStore> secrets_;
  const base::OptionalRef<oauth::OAuthManager> oauth_;
  const base::OptionalRef<identity::CGPKeyStore> cgpKeys_;
  const std::string version_;
  const LineLogger logger_;
  const std::shared_ptr<optimizer::Optimizer> optimizer_;
  ServerLogs& logs_;
  TeamLookup& team_;
  ToolGate& tools_;
  ConnStates& states_;
  ProxySessions& sessions_;
  ServerCredentials& credentials_;
  const RoadFactory road_;
  const base::Context& life_;

  const std::chrono::nanoseconds setupTimeout_;
  const std::chrono::nanoseconds retryBackoff_;

  mutable std::mutex launchMu_;  // launches_ and waiting_
  std::condition_variable launchCv_;
  std::map<std::string, Launch, std::less<>> launches_;
  std::deque<std::string> waiting_;  // servers waiting their turn at start-up, in order

  mutable std::shared_mutex mu_;  // the maps below
  std::map<std::string, std::shared_ptr<Proxy>, std::less<>> proxies_;
  // Per server, the number of the set-up started last and of the one whose proxy is mounted: an
  // older set-up that ends after a newer one (a start-up set-up overtaken by a protect) does not
  // replace the newer proxy.
  std::map<std::string, uint64_t, std::less<>> setupStarted_;
  std::map<std::string, uint64_t, std::less<>> setupMounted_;
  std::map<std::string, ServerConfig, std::less<>> serverConfigs_;

  // The set-up tasks, each reaped when it ends; declared last so that they are joined before
  // anything they use goes away.
  base::TaskGroup tasks_;
};

}  // namespace corvd::gateway
