#pragma once
// The shim's sessions as the agent endpoint keeps them: one AgentSession per shim session id
// (its own upstream connection, its in-process session with the proxy server, the ruleset and
// working folder it was bound to, its team capabilities), and the pings of shims that have
// not initialised yet. Both feed the list of working folders with live shims.
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/timefmt.hpp"
#include "gateway/context.hpp"
#include "gateway/upstream.hpp"
#include "mcp/server.hpp"
#include "mcp/session.hpp"

namespace corvd::gateway {

struct AgentSession {
  std::shared_ptr<UpstreamConn> upConn;
  std::shared_ptr<mcp::InProcessSession> session;
  std::string rulesetID;
  // The proxy server the in-process session is registered with; weak, so that a replaced
  // proxy goes away with its sessions.
  std::weak_ptr<mcp::Server> proxy;
  std::string serverID;

  // Written before the session is stored, never changed afterwards.
  std::string execSessionID;
  std::string zazaOrgSubdomain;
  std::string zazaTokenJTI;
  std::string zazaMemberToken;

  // Requests of this session being served now; an idle session with one in flight (a call
  // held for approval) is never ended.
  std::atomic<int> inFlight{0};
  // Set once its shim has pinged or heart-beaten: such a session is ended after a few missed
  // heartbeats rather than after the long idle limit.
  std::atomic<bool> heartbeats{false};
  // Set under the registry's lock when its shim asked to end it while a request ran: it takes
  // no new request and ends when the last one is done.
  std::atomic<bool> ending{false};

  base::TimePoint LastSeen() const;
  std::string Pwd() const;
  // lastSeen = now; pwd taken when still empty and one is given.
  void Touch(std::string_view pwd = {});
  void SetPwd(std::string pwd);
  // A copy of the capability map; nullopt when the session holds no token.
  std::optional<team::CapabilityMap> Capabilities() const;
  base::TimePoint TokenExpiry() const;
  void SetCapabilities(team::CapabilityMap caps, base::TimePoint expiry);

 private:
  mutable std::mutex mu_;
  base::TimePoint lastSeen_ = std::chrono::system_clock::now();
  std::string pwd_;
  std::optional<team::CapabilityMap> zazaCapabilities_;
  base::TimePoint zazaTokenExp_{};
};

// A shim that has pinged without (yet) initialising.
struct ShimPing {
  std::string pwd;
  base::TimePoint lastSeen;
};

// One working folder with live shims.
struct SessionInfo {
  std::string Path;
  int64_t ActiveCount = 0;
  base::TimePoint LastSeen;
};
// {"path","active_count","last_seen"}; the time in RFC 3339 with fractions and the local offset.
boost::json::object ToJson(const SessionInfo& s);

class AgentRegistry {
 public:
  std::shared_ptr<AgentSession> get(std::string_view sessionId) const;
  // get for a request of the session: marks it seen now and counts the request as in flight
  // (under the lock, so that the idle sweep cannot take the session in between); null for a
  // session that is ending. The caller hands it to release when the request is done.
  std::shared_ptr<AgentSession> acquire(std::string_view sessionId) const;
  // The request of an acquired session is done. When it was the last one of a session whose
  // shim asked to end it, the session is taken out and returned for the caller to close.
  std::shared_ptr<AgentSession> release(std::string_view sessionId, const std::shared_ptr<AgentSession>& session);
  void store(const std::string& sessionId, std::shared_ptr<AgentSession> session);
  // Removes and returns the entry; null when there was none.
  std::shared_ptr<AgentSession> remove(std::string_view sessionId);
  void storePing(const std::string& sessionId, std::string_view pwd);
  // Removes the ping; true when there was one.
  bool deletePing(std::string_view sessionId);

  // Working folders seen within the last 120 s (cutoff included), sorted by path.
  std::vector<SessionInfo> ListActive(base::TimePoint now) const;

  // Sessions that serve nothing now and whose last sign of life lies before their cutoff:
  // quietCutoff for sessions kept alive by heartbeats, idleCutoff for the others. They are
  // taken out of the registry and handed to the caller to close. Pings older than idleCutoff
  // are dropped too.
  std::vector<std::pair<std::string, std::shared_ptr<AgentSession>>> TakeIdle(base::TimePoint quietCutoff,
                                                                              base::TimePoint idleCutoff);
  enum class EndOutcome { Ended, Deferred, Unknown };
  // The shim's end of its session: takes the session out, or, while a request of it is being
  // served, marks it ending (Deferred: release takes it out once the last request is done). A
  // ping entry of the id is dropped as well and counts as ended.
  EndOutcome TakeForEnd(std::string_view sessionId, std::shared_ptr<AgentSession>& out);
  // Every session, taken out (shutdown).
  std::vector<std::pair<std::string, std::shared_ptr<AgentSession>>> TakeAll();
  std::size_t Size() const;
  std::size_t PingCount() const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<AgentSession>, std::less<>> sessions_;
  std::map<std::string, ShimPing, std::less<>> pings_;
};

// How long a folder counts as having a live shim after its last sign of life.
inline constexpr std::chrono::seconds kActiveSessionWindow{120};

}  // namespace corvd::gateway
