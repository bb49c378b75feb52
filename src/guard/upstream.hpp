#pragma once
// The guard's one upstream MCP server, reached two ways: Call for the requests the guard reads
// the answer of (tools/list, tools/call), and Proxy for everything else, relayed both ways as
// it arrives.
#include <boost/json/value.hpp>
#include <chrono>
#include <condition_variable>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "base/context.hpp"
#include "base/error.hpp"
#include "guard/call_map.hpp"
#include "guard/upstream_sessions.hpp"
#include "http/client.hpp"
#include "http/request.hpp"
#include "http/response_writer.hpp"

namespace corvd::guard {

struct UpstreamURL {
  std::string scheme;
  std::string host;  // host[:port], as written
  std::string path;
  std::string rawQuery;
};
// Scheme "http" or "https" and a host; nullopt otherwise.
std::optional<UpstreamURL> ParseUpstreamURL(std::string_view text);
// The upstream path joined to the request's with one "/" between them.
std::string JoinPaths(std::string_view a, std::string_view b);

// The longest reply the guard reads (tools/list, tools/call), and the longest message it
// relays within its own session (where each is read whole to give it its caller's id back).
inline constexpr std::size_t kMaxUpstreamReply = 4 << 20;
inline constexpr std::size_t kMaxRelayedReply = 16 << 20;
// The answer to a path outside the upstream URL's.
inline constexpr std::string_view kPathNotFound = "Corvendal Guard: no such path";
// The failure of a reply past one of these, as the caller reads it.
std::string ReplyTooLarge(std::size_t limit);
// The failures of a call whose session ended under it, and of a reply that held nothing of the
// caller's.
inline constexpr std::string_view kSessionEnded = "upstream session ended";
inline constexpr std::string_view kNoReply = "upstream reply held no reply to the request";
// The refusal of an open whose session id the guard's record gives another caller already (an
// upstream that numbers its sessions anew after a restart): the caller tries again.
inline constexpr std::string_view kIDTaken =
    "Corvendal Guard: the upstream handed out a session id another caller holds; try again";

// The reply to the request with this id out of an event stream: the data of the first event
// that is a JSON-RPC object with that id; nullopt while none has come. other, when given, is
// handed the data of every other event that is a JSON-RPC object (the server's requests and
// notices on the stream), in order, as each ends.
class EventStreamReply {
 public:
  explicit EventStreamReply(boost::json::value id, std::function<void(std::string_view)> other = {})
      : id_(std::move(id)), other_(std::move(other)) {}
  // Feeds bytes of the stream; true once the reply was found, or an event ran past
  // kMaxUpstreamReply (TooLarge).
  bool Feed(std::string_view bytes);
  const std::optional<std::string>& Reply() const { return reply_; }
  bool TooLarge() const { return tooLarge_; }

 private:
  void endEvent();
  boost::json::value id_;
  std::function<void(std::string_view)> other_;
  std::string pending_;
  std::string data_;
  bool hasData_ = false;
  bool tooLarge_ = false;
  std::optional<std::string> reply_;
};

// What the upstream answered to a call: its status and the reply; handedSession, a session the
// guard opened for the caller with this call, for the reply to hand over ("Mcp-Session-Id");
// session, the upstream session the call went in at last ("" for none); sessionUnknown, the
// upstream said the caller's own session is unknown (it is let go, and the caller starts anew);
// retryAfter, the upstream's "Retry-After" ("" for none), for a refusal passed on as it came
// (its 429); scope, whose results the call's may be cached for (ResultScope).
struct UpstreamReply {
  int status = 0;
  std::string body;
  std::string handedSession;
  std::string session;
  bool sessionUnknown = false;
  std::string retryAfter;
  std::string scope;
};

// A caller without an upstream session of its own: where the guard keeps one for it ("" for an
// anonymous caller, which is handed one of its own), who it counts against, and when a session
// kept for it ends whatever its use (its capability session's expiry, Unix seconds).
struct SessionlessCaller {
  std::string key;
  SessionHolder holder;
  std::optional<int64_t> endsAt;
};

// Where such a caller's request goes (Upstream::Place): within the session kept for it (or, with
// an upstream that keeps none, within none) under ids of the guard's own; or, handedBack, within
// a session just opened for it, which its reply hands over and which is its own from then on.
struct Placement {
  std::string session;
  bool handedBack = false;
  SessionlessCaller who;
};

// How a request is relayed (Upstream::Proxy). caller: who relays (CallerKey). placed: where a
// request without "Mcp-Session-Id" goes (none: up without a session). place: the room held for
// the session a relayed initialize opens.
struct Relay {
  std::string_view caller;
  SessionHolder holder;
  const Placement* placed = nullptr;
  UpstreamSessions::Place* place = nullptr;
};

// Where the server's requests and notices on a call's event stream go (besides its reply): to
// relay, handed each message's JSON text in order (false once the caller has gone). Without
// one, nobody hears them, and a request of the server's (sampling, elicitation, roots) is
// answered at once with an error ("ping" with an empty result), so the call does not wait for
// an answer that cannot come.
using CallEvents = std::function<bool(std::string_view message)>;
// An initialize message whose params declare none of the client's capabilities to be asked
// (sampling, elicitation, roots); the text unchanged when it declares none or is no JSON object.
std::string WithoutClientQuestions(const std::string& initialize);
// The error a server's request is answered with where its caller cannot be asked.
inline constexpr std::string_view kCannotAsk = "Corvendal Guard: this client cannot be asked within this call";

class Upstream {
 public:
  // url is the upstream URL exactly as configured.
  Upstream(std::string url, SessionBounds bounds);
  ~Upstream();
  Upstream(const Upstream&) = delete;
  Upstream& operator=(const Upstream&) = delete;

  // POSTs body to the upstream URL, with the client's MCP session and protocol headers (never
  // its credentials), 30 s at most, and returns the upstream's status and the caller's own reply
  // to request `id`, under its own id: the JSON body (of a batch the member that answers it), or
  // that reply taken out of an event stream. A reply past kMaxUpstreamReply fails with
  // ReplyTooLarge, one that holds no reply to the request with kNoReply. A caller without a
  // session of its own calls where placed says. caller: who calls (its cancels name only its
  // own calls). events: where the server's requests and notices on the call's stream go, for a
  // caller in a session of its own (see CallEvents).
  base::Result<UpstreamReply> Call(const base::Context& ctx, const std::string& body, const http::Headers& client,
                                   const boost::json::value& id, std::string_view caller,
                                   const CallEvents* events = nullptr, const Placement* placed = nullptr) const;

  // Where a caller without a session of its own goes: the session kept for its key (opened on
  // its first call), or for an anonymous caller one opened now and handed to it. Refused past
  // the bounds (UpstreamSessions). An upstream that keeps no sessions gets none.
  std::expected<Placement, SessionRefusal> Place(const base::Context& ctx, const SessionlessCaller& who,
                                                 std::string_view caller) const;
  // Where a message of such a caller that opens nothing (a notice, an answer) goes: the session
  // kept for it, or none with an upstream that keeps none; nullopt where it holds none.
  std::optional<Placement> Held(const SessionlessCaller& who) const;
  // Room for the session a relayed initialize will open; refused past the bounds.
  std::expected<UpstreamSessions::Place, SessionRefusal> Reserve(const SessionHolder& who) const;

  // True when the upstream keeps no sessions (an initialize of the guard's got no session id):
  // then every caller without a session goes within none, where it cannot be asked anything.
  bool KeepsNoSessions(const base::Context& ctx) const;

  // Relays the request (its body already read) and streams the answer back; 502 with an empty
  // body when the upstream cannot be reached, 500 with -32001 when the URL does not parse, 404
  // (kPathNotFound) when the path lies outside the upstream URL's (TargetPath). Client-address
  // headers go as the guard knows them (RelayHeaders), the caller's query after the operator's
  // without repeating its names (RelayQuery). "Last-Event-ID" goes up only with a session of the
  // caller's own: there is nothing else it may resume. A session a reply names that the caller
  // did not hold before is recorded as its own, and let go when it ends. A request placed in a
  // session kept for its caller goes up under an id of the guard's own; there a cancel reaches
  // the upstream only for the caller's own call in flight and an answer only for a request the
  // server made on the caller's stream (others are answered 202 and dropped), an event stream
  // carries only what belongs to the caller (StreamRewriter, RouteReplyBody), and methods that
  // would change the session for all of the caller's clients are answered by the guard
  // (AnswerSessionWide).
  void Proxy(http::ResponseWriter& w, http::Request& req, const std::string& body, const Relay& how) const;

  // The path a request's raw path reaches at the upstream (UpstreamTargetPath over the upstream
  // URL's path); nullopt when it lies outside it or cannot be told apart from a path that
  // does. Such a request is answered 404 and goes nowhere.
  std::optional<std::string> TargetPath(std::string_view rawPath) const;

  // Whether caller may name the upstream session id: one it opened through the guard, or one
  // the guard handed to it. A session the guard keeps for a caller is nobody's to name.
  bool IsCallersSession(std::string_view id, std::string_view caller) const;

  // Whose a cached result may be, by where its call goes: within session, the guard's own record
  // of it (never the upstream's id, which an upstream may hand out again to another caller once
  // it forgot the first); within none, with an upstream that keeps none, the key the guard keeps
  // the caller's calls under (keptKey); "" when nothing tells callers apart (nothing is cached).
  std::string ResultScope(std::string_view session, std::string_view keptKey) const;

  // Ends at the upstream every session the guard holds for callers, within budget (the guard is
  // stopping: none of them could be named again).
  void EndAll(std::chrono::milliseconds budget) const;

  // Proxy leaves out an "Authorization" header for which drop answers true.
  void SetDropAuthorization(std::function<bool(std::string_view)> drop) { dropAuthorization_ = std::move(drop); }

  // Sessions the guard opened itself so far, and the sessions held now (tests and diagnostics).
  std::size_t SessionsOpened() const;
  std::size_t SessionsHeld() const { return sessions_.Size(); }

 private:
  // The guard's check of a session: a ping within it, briefly; and its answer to a question
  // nobody hears.
  static constexpr std::chrono::milliseconds kProbeTimeout{5000};
  // A refused reply is held while its session is checked, up to this much.
  static constexpr std::size_t kMaxRefusedReply = 64 << 10;

  struct Reply {
    int status = 0;
    std::string sessionID;  // the "Mcp-Session-Id" the upstream answered with
    std::string body;
    std::string retryAfter;  // its "Retry-After"
  };
  // A reply past kMaxUpstreamReply fails with ReplyTooLarge.
  base::Result<Reply> post(const base::Context& ctx, const std::string& body, std::string_view sessionID,
                           std::string_view protocolVersion, const boost::json::value& id,
                           std::optional<std::chrono::milliseconds> timeout = std::nullopt,
                           const CallEvents* events = nullptr) const;
  // Answers a request the server made on a stream nobody hears (see CallEvents).
  void answerUnheard(const base::Context& ctx, const MessageShape& request, std::string_view sessionID,
                     std::string_view protocolVersion) const;
  // Opens a session with the guard's own initialize, waiting as long as the upstream's set-up
  // may take (SessionBounds::openTimeout); "" from an upstream that keeps none (its initialize
  // succeeded without naming one). The refusal says why, the upstream's own reason with it: 502
  // without an answer, 504 when none came in time, 429 with the upstream's "Retry-After" for its
  // rate limit, 503 otherwise. Only a failure that stops every open (no connection, an error
  // result, a refusal that states no limit) pauses new sessions: no other open is tried until a
  // pause has passed, which doubles with each failure in a row. A slow open, a rate limit, a
  // session limit (learnt, UpstreamSessions::UpstreamFull) and a caller that went away pause
  // nobody else.
  std::expected<std::string, SessionRefusal> openSession(const base::Context& ctx) const;
  // Opens a session (openSession) in room held for holder and records it as what says. An id the
  // record already gives another caller is never given to this one: the upstream's session
  // under it is ended and one more is opened, and a second such id is refused. "" from an
  // upstream that keeps none.
  std::expected<std::string, SessionRefusal> openRecorded(const base::Context& ctx, const SessionHolder& holder,
                                                          const UpstreamSessions::Record& what) const;
  // The path at the upstream where its sessions live (the upstream URL's own): only its word
  // there says a session is gone.
  std::string sessionPath() const;
  // The session kept for who.key, opened when there is none.
  std::expected<Placement, SessionRefusal> keptSession(const base::Context& ctx, const SessionlessCaller& who) const;
  // A request within a session kept for a caller was refused (400 or 404): the session is
  // replaced only when the upstream says of the guard's own ping in it that it is gone. Then
  // every call in flight within it fails and the new session's id is returned; nullopt while it
  // lives (the refusal was the request's, and goes to its caller alone).
  std::optional<std::string> replaceIfGone(const base::Context& ctx, const Placement& placed) const;
  // Ends sessions the guard let go (idle, or reclaimed) at the upstream, briefly, ignoring the
  // answer; those left when the deadline comes are left to the upstream.
  void endUpstream(const std::vector<std::string>& ids,
                   std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max()) const;
  // Ends the sessions that idle past the bound, now and then, until stopped.
  void sweep(std::stop_token stop) const;
  // The relay within a session kept for the caller (see Proxy).
  void proxyWithin(http::ResponseWriter& w, http::Request& req, http::ClientRequest& r, const std::string& body,
                   std::string_view caller, const Placement& placed) const;
  // Records a session a relayed reply named, in the place held for it or in one taken now:
  // NoRoom when there is none (the session is then ended at once), Taken when the record gives
  // the id to another caller already (never to a second one: the caller is refused, and the
  // upstream's session under the id ended).
  enum class Adoption { Recorded, NoRoom, Taken };
  Adoption adopt(std::string_view id, const Relay& how) const;

  enum class Stateful { Unknown, Yes, No };

  std::string url_;
  std::function<bool(std::string_view)> dropAuthorization_;
  mutable UpstreamSessions sessions_;
  mutable std::mutex openMu_;  // guards opening_, stateful_, retryOpenAt_, openFailures_, lastFailure_, opened_
  // One opening per key at a time: calls that arrive meanwhile take the session it opens.
  mutable std::map<std::string, std::weak_ptr<std::mutex>, std::less<>> opening_;
  mutable Stateful stateful_ = Stateful::Unknown;
  mutable std::size_t opened_ = 0;
  // After a failed open, callers are refused with its cause until this time instead of each
  // paying for another attempt.
  mutable std::chrono::steady_clock::time_point retryOpenAt_{};
  mutable int openFailures_ = 0;
  mutable SessionRefusal lastFailure_;
  // One check of a session at a time; one found alive is trusted for a moment.
  mutable std::mutex probeMu_;
  mutable std::string aliveSession_;
  mutable std::chrono::steady_clock::time_point aliveUntil_{};
  mutable CallMap calls_;
  std::optional<UpstreamURL> parsed_;
  http::Client callClient_;
  http::Client proxyClient_;
  mutable std::mutex sweepMu_;
  mutable std::condition_variable_any sweepCV_;
  // Last: stopped and joined before anything it uses goes.
  std::jthread sweeper_;
};

}  // namespace corvd::guard
