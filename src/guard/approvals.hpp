#pragma once
// ApprovalManager: tools/calls of ZAZA sessions that wait for a person. A parked call is
// announced on the session's event streams ("data:" lines) and waits up to the time-out for a
// decision. The session's own client may only deny; approving is the operator's (the operator
// routes), so no caller approves its own call. A decision with scope "session" lets later
// calls of that tool in that session run without asking.
#include <boost/json/value.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "http/response_writer.hpp"

namespace corvd::guard {

struct ApprovalRequest {
  std::string RequestID;
  std::string SessionID;
  std::string Tool;
  std::string Arguments;  // the raw JSON text of the call's arguments
};

struct Decision {
  std::string RequestID;
  bool Approved = false;
  std::string DecidedBy;
  // Absent for a call whose caller went away or timed out (the zero time).
  std::optional<std::chrono::system_clock::time_point> DecidedAt;
  // "single", "session", "timeout", "cancelled", or whatever text a decider sent.
  std::string Scope;
};

// A call as the operator sees it while it waits.
struct WaitingCall {
  std::string request_id;
  std::string session_id;
  std::string tool;
  std::string arguments;  // compact JSON text; "" when the call had none
  std::string expires_at;
};

// How long a session's event stream may stay open with nothing to tell, and how many one
// capability token, address or person may hold open.
struct ApprovalStreamLimits {
  // A stream ends once it has had nothing to send for this long while no call of its session
  // waits (a waiting call times out first).
  std::chrono::milliseconds idle{std::chrono::minutes(10)};
  // A comment line keeps a quiet stream's connection open through proxies.
  std::chrono::milliseconds keepAlive{std::chrono::seconds(30)};
  std::size_t perToken = 8;
  // Streams one client address may hold (over all its tokens), and streams of one signed-in
  // person or trusted gateway (over all its tokens, however often it signed in).
  std::size_t perAddress = 16;
  std::size_t perIdentity = 8;
  // Streams of anonymous-tier tokens together, and the signed-in streams beyond each identity's
  // first: each shares this part of the listener's places (256 of them by default), so an
  // identity with none open always finds one.
  std::size_t anonymousShare = 256;
  std::size_t signedInShare = 128;
};

// A place an approval stream holds among the guard's own counts; given back when destroyed.
class StreamPlace {
 public:
  StreamPlace() = default;
  explicit StreamPlace(std::function<void()> release) : release_(std::move(release)) {}
  StreamPlace(StreamPlace&& o) noexcept : release_(std::exchange(o.release_, nullptr)) {}
  StreamPlace& operator=(StreamPlace&&) = delete;
  StreamPlace(const StreamPlace&) = delete;
  ~StreamPlace() {
    if (release_) release_();
  }

 private:
  std::function<void()> release_;
};

class ApprovalManager {
 public:
  explicit ApprovalManager(std::chrono::seconds timeout = std::chrono::seconds(300)) : timeout_(timeout) {}

  void SetStreamLimits(ApprovalStreamLimits limits) { streamLimits_ = limits; }
  const ApprovalStreamLimits& StreamLimits() const { return streamLimits_; }

  // A place for an approval stream of a caller at address (counted per address unless empty:
  // local clients share theirs): anonymous when identity is empty (its token is of tier 0),
  // else signed in as that identity (IdentityOf; a token's own id when it names none). Busy
  // when the address holds perAddress or the identity perIdentity, Unavailable when the
  // anonymous share is taken, or the signed-in share and the identity has one open already.
  // The error's message is the reply's text.
  base::Result<StreamPlace> TakeStreamPlace(std::string_view address, std::string_view identity);

  // Blocks until a decision, the time-out (scope "timeout") or the end of ctx (scope
  // "cancelled").
  Decision Park(const base::Context& ctx, const ApprovalRequest& req);
  // Hands the decision to the waiting call. sessionID, when given, must be the call's session.
  // "approval_manager: request %q not found" otherwise. A second decision before the call took
  // the first is dropped and still succeeds.
  base::Status Decide(std::string_view requestID, std::optional<std::string_view> sessionID, Decision d);
  // Whether a call with this id waits for this session.
  bool IsWaiting(std::string_view requestID, std::string_view sessionID) const;
  std::vector<WaitingCall> ListWaiting() const;

  bool IsSessionApproved(std::string_view sessionID, std::string_view tool) const;
  void RecordSessionApproval(std::string_view sessionID, std::string_view tool);

  // The session's event stream: "text/event-stream", one "data: <event>\n\n" per call parked
  // while it is open, until the client leaves (ctx ends) or the stream has been idle past
  // its limit; a quiet stream sends a keep-alive comment. "streaming not supported" (500) for
  // a writer that cannot flush is the writer's own failure here: every server writer can.
  void ServeStream(const base::Context& ctx, http::ResponseWriter& w, std::string_view sessionID);

 private:
  struct Entry {
    ApprovalRequest req;
    std::string expiresAt;
    std::mutex mu;
    std::condition_variable cv;
    std::optional<Decision> decision;
  };
  struct Stream {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::string> events;  // at most kStreamQueue
    bool done = false;
  };

  // Whether any call of the session waits.
  bool SessionWaiting(std::string_view sessionID) const;

  std::chrono::seconds timeout_;
  ApprovalStreamLimits streamLimits_;
  mutable std::mutex pendingMu_;
  std::map<std::string, std::shared_ptr<Entry>, std::less<>> pending_;
  std::mutex streamsMu_;
  std::map<std::string, std::vector<std::shared_ptr<Stream>>, std::less<>> streams_;
  std::mutex placesMu_;
  std::map<std::string, std::size_t, std::less<>> placesPerAddress_;
  std::map<std::string, std::size_t, std::less<>> placesPerIdentity_;
  std::size_t anonymousPlaces_ = 0;
  std::size_t signedInExtras_ = 0;
  mutable std::shared_mutex sessionMu_;
  std::map<std::string, std::set<std::string, std::less<>>, std::less<>> sessionApproved_;
};

// The event of a parked call, as its "data:" JSON: type, request_id, tool, arguments (left out
// when empty), session_id, expires_at.
std::string ApprovalEventJSON(const ApprovalRequest& req, std::string_view expiresAt);

}  // namespace corvd::guard
