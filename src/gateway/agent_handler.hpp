#pragma once
// AgentHandler: the gateway's side of the shim protocol. Each line a shim relays arrives as one
// POST /agent/{serverID}; "initialize" builds the shim's agent session (its own upstream
// connection and an in-process session with the proxy server, bound to the ruleset of the
// client's working folder), later messages run through the proxy server in that session's
// context. Pings and heartbeats keep sessions and working folders alive; sessions whose shim
// has gone quiet are ended, with their upstream connection.
#include <array>
#include <boost/json/value.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/task_group.hpp"
#include "gateway/agent_session.hpp"
#include "gateway/config.hpp"
#include "gateway/dependencies.hpp"
#include "gateway/exec_sessions.hpp"
#include "http/request.hpp"
#include "http/response_writer.hpp"
#include "http/router.hpp"

namespace corvd::gateway {

class ConnStates;
class ProjectWatch;
class SessionGovernance;
class SessionUpstreams;
class TeamLookup;
class ToolGate;
class UpstreamSet;

// The request body limit of the message route: a longer body is cut here.
inline constexpr std::size_t kAgentBodyLimit = 4u << 20;
// A session that no shim keeps alive with heartbeats (a client speaking the endpoint itself)
// is ended when it sent nothing for this long.
inline constexpr std::chrono::minutes kAgentIdleLimit{10};
// Shims heart-beat this often; a session whose shim has heart-beaten is ended once this many
// heartbeats in a row are missed (its shim died without ending the session).
inline constexpr std::chrono::seconds kShimHeartbeatInterval{30};
inline constexpr int kAgentMissedHeartbeats = 3;
inline constexpr std::chrono::seconds kAgentQuietLimit = kShimHeartbeatInterval * kAgentMissedHeartbeats;
// Sent with every reply of the agent routes: the interception engine's approval time-out in
// seconds, so that the shim waits long enough for a call held for approval.
inline constexpr std::string_view kApprovalTimeoutHeader = "X-CORVD-Approval-Timeout";

// The parts of a JSON-RPC message the endpoint reads, and the whole decoded message.
struct JsonRpcBase {
  std::string method;
  boost::json::value id;  // null when absent
  boost::json::value message;
};
// Fails for a body that is not one JSON object or whose "method" is not a text.
base::Result<JsonRpcBase> extractMethodAndID(std::string_view body);
// A message without an "id" member: a notification, which gets no reply of any kind.
bool IsNotification(const boost::json::value& message);
// How deeply arrays and objects nest in the value (a scalar: 0).
std::size_t NestingDepth(const boost::json::value& v);
// The first header's value, else the fallback header's.
std::string headerWithFallback(const http::Request& r, std::string_view name, std::string_view fallback);
// 200, application/json, the value (HTML characters escaped) and a line feed.
void writeAgentResponse(http::ResponseWriter& w, const boost::json::value& v);
// 200 with {"jsonrpc":"2.0","id":id,"error":{"code":code,"message":message}}.
void writeAgentError(http::ResponseWriter& w, const boost::json::value& id, int64_t code, std::string_view message);

class AgentHandler {
 public:
  // The gateway's dependencies the endpoint uses (see Dependencies for what an absent one means).
  struct Deps {
    std::shared_ptr<optimizer::Optimizer> optimizer;
    base::OptionalRef<policy::RulesetResolver> resolver = {};
    base::OptionalRef<intercept::InterceptionEngine> intercept = {};
    base::OptionalRef<db::DB> database = {};
    base::OptionalRef<db::DBTX> dbWrite = {};
    HubSink hub = {};
    bool detectProjects = false;
  };
  // What the endpoint uses: those dependencies and the gateway's parts, which outlive it. Its
  // sessions' upstream connections are opened and kept by the sessions' part, under their
  // per-server cap.
  struct Uses {
    Deps deps;
    UpstreamSet& upstreams;
    SessionUpstreams& sessions;
    ToolGate& tools;
    TeamLookup& teams;
    ExecSessionRegistry& execSessions;
    // What governs a message that came through an exec session's door: the session's record
    // stands for the shim's working folder and exec session headers.
    const SessionGovernance& governance;
    ProjectWatch& projects;
    // Where the session's small records nobody waits for are written behind.
    ConnStates& states;
  };
  explicit AgentHandler(Uses uses);
  ~AgentHandler();
  AgentHandler(const AgentHandler&) = delete;
  AgentHandler& operator=(const AgentHandler&) = delete;

  // Mounts /agent/{serverID} (and its ping and heartbeat) behind the Origin guard; the handlers
  // answer other methods with 405 themselves.
  void MountRoutes(http::Router& router);
  void ServeHTTP(http::ResponseWriter& w, http::Request& r);
  void ServePing(http::ResponseWriter& w, http::Request& r);
  void ServeHeartbeat(http::ResponseWriter& w, http::Request& r);
  std::vector<SessionInfo> ListActiveSessions() const;

  AgentRegistry& Registry() { return agents_; }
  const AgentRegistry& Registry() const { return agents_; }

  // Ends every session quiet for longer than its limit: quietLimit for sessions whose shim
  // heart-beats, idleLimit for the others; never one with a request in flight (a call held for
  // approval). Returns how many were ended.
  int SweepIdle(std::chrono::nanoseconds idleLimit, std::chrono::nanoseconds quietLimit = kAgentQuietLimit);
  // Starts the sweep every interval with the given limits (the daemon: 30 s, 10 min, 90 s).
  void StartIdleSweeper(std::chrono::milliseconds interval, std::chrono::nanoseconds idleLimit,
                        std::chrono::nanoseconds quietLimit = kAgentQuietLimit);
  // Stops the sweeper and waits for the background tasks (bounded). Sessions are left to the
  // gateway's shutdown, which closes their connections.
  void Shutdown();

 private:
  // DELETE /agent/{serverID}: the shim's end of its session (X-CORVD-Session). 204 when the
  // session (or its ping entry) was ended, 404 when unknown, 409 while a request of it is
  // being served (the session is then left to the sweep), 400 without a session id.
  void serveEnd(http::ResponseWriter& w, http::Request& r);

  // The context a message of the session is handled in: ruleset id, the calls' origin
  // (session, exec session, ruleset, capabilities), the in-process session.
  base::Context sessionContext(const base::Context& ctx, const std::shared_ptr<AgentSession>& s) const;
  // Builds the session of an "initialize" (tearing down an older one of the same id first).
  base::Result<std::shared_ptr<AgentSession>> initializeAgentSession(
      const base::Context& ctx, const std::string& sessionId, const std::string& serverId, const std::string& pwd,
      const std::string& execSessionHeader, const std::string& agentDepthHeader, ServerConfig cfg,
      const std::shared_ptr<mcp::Server>& proxy);
  // Refuses a session of a ruleset whose organisation enforces its team catalogue when the
  // server is not in that catalogue.
  base::Status checkWhitelistEnforcement(const base::Context& ctx, std::string_view serverId,
                                         std::string_view rulesetId);
  // Starts a refresh of a capability token that expires within 300 s; returns at once.
  void refreshZAZATokenIfNeeded(const std::shared_ptr<AgentSession>& session);
  // The team version policy for the binding that covers the working folder.
  base::Status checkVersionPin(const base::Context& ctx, const std::string& org, const std::string& rulesetId,
                               const std::string& pwd);
  // The organisation's capability token for the session (a delegated one for a sub-agent);
  // a failure only logs, and the session keeps its local ruleset.
  void loadCapabilityToken(const base::Context& ctx, AgentSession& session, const std::string& org,
                           const std::string& agentDepthHeader);
  void serveMessage(http::ResponseWriter& w, http::Request& r);
  bool serveSyntheticTool(http::ResponseWriter& w, const JsonRpcBase& msg, const boost::json::value& parsed,
                          const std::string& serverId, const AgentSession& s, const base::Context& ctx);
  bool serveCachedToolList(http::ResponseWriter& w, const JsonRpcBase& msg, const std::string& sessionId,
                           const std::string& serverId, const AgentSession& s);
  // Hands the parsed message (body: its text) to the proxy server and writes its reply.
  void handToProxy(http::ResponseWriter& w, mcp::Server& proxy, const base::Context& ctx, const JsonRpcBase& msg,
                   std::string_view body);
  void setTimeoutHeader(http::ResponseWriter& w) const;
  // Ends one session: unregisters its in-process session and closes its connection.
  void endSession(const std::string& sessionId, const std::shared_ptr<AgentSession>& s, std::string_view why);
  std::mutex& initLock(std::string_view sessionId);

  const Deps deps_;
  UpstreamSet& upstreams_;
  SessionUpstreams& sessions_;
  ToolGate& tools_;
  TeamLookup& teams_;
  ExecSessionRegistry& execSessions_;
  const SessionGovernance& governance_;
  ProjectWatch& projects_;
  ConnStates& states_;
  AgentRegistry agents_;
  base::TaskGroup tasks_;
  std::array<std::mutex, 32> initLocks_;

  std::mutex sweepMu_;
  std::jthread sweeper_;
};

}  // namespace corvd::gateway
