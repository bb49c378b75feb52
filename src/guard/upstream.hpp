#pragma once
// The guard's one upstream MCP server, reached two ways: Call for the requests the guard reads
// the answer of (tools/list, tools/call), and Proxy for everything else, relayed both ways as
// it arrives.
#include <boost/json/value.hpp>
#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "guard/call_map.hpp"
#include "guard/session_owners.hpp"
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

// What the upstream answered to a call: its status and the reply.
struct UpstreamReply {
  int status = 0;
  std::string body;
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
  explicit Upstream(std::string url);

  // POSTs body to the upstream URL, with the client's MCP session and protocol headers (never
  // its credentials), 30 s at most, and returns the upstream's status and its reply to request
  // `id`: the JSON body, or that reply taken out of an event stream. A reply past
  // kMaxUpstreamReply fails with ReplyTooLarge. A caller without a session of its own calls
  // within the guard's, under an id of the guard's own that the reply has turned back into the
  // caller's. caller: who calls (its cancels name only its own calls). events: where the
  // server's requests and notices on the call's stream go, for a caller in a session of its own
  // (within the guard's they are never passed on, see CallEvents).
  base::Result<UpstreamReply> Call(const base::Context& ctx, const std::string& body, const http::Headers& client,
                                   const boost::json::value& id, std::string_view caller = "guard",
                                   const CallEvents* events = nullptr) const;

  // True when the upstream keeps no sessions (the guard's own initialize got no session id):
  // then every caller ends up within the guard's session, where it cannot be asked anything.
  bool KeepsNoSessions(const base::Context& ctx) const;

  // Relays the request (its body already read) and streams the answer back; 502 with an empty
  // body when the upstream cannot be reached, 500 with -32001 when the URL does not parse, 404
  // (kPathNotFound) when the path lies outside the upstream URL's (TargetPath).
  // "Last-Event-ID" goes up only with a session of the caller's own: there is nothing else it
  // may resume. ownSessionIfNone (the caller's POSTs only): a request without "Mcp-Session-Id"
  // goes within the guard's own session, whose id the reply does not carry back; there a
  // request goes up under an id of the guard's own, a cancel reaches the upstream only for the
  // caller's own call in flight and an answer only for a request the server made on the
  // caller's stream (others are answered 202 and dropped), and an event stream carries only
  // what belongs to the caller (StreamRewriter, RouteReplyBody); methods that would change the
  // session for every caller in it are answered there by the guard (AnswerSessionWide). caller:
  // who relays (CallerKey); a session a reply names that the caller did not hold before is
  // recorded as its own (SessionOwners), and let go when it ends.
  void Proxy(http::ResponseWriter& w, http::Request& req, const std::string& body, std::string_view caller,
             bool ownSessionIfNone = false) const;

  // The path a request's raw path reaches at the upstream (UpstreamTargetPath over the upstream
  // URL's path); nullopt when it lies outside it or cannot be told apart from a path that
  // does. Such a request is answered 404 and goes nowhere.
  std::optional<std::string> TargetPath(std::string_view rawPath) const;

  // Whether caller opened the upstream session id through the guard (SessionOwners).
  bool IsCallersSession(std::string_view id, std::string_view caller) const;

  // Whether id is (or was) one of the guard's own upstream sessions. Those are the guard's
  // alone: callers without a session of their own share it, so one caller that could name it
  // would read the others' notifications (GET) or end it for all (DELETE).
  bool IsOwnSession(std::string_view id) const;

  // Proxy leaves out an "Authorization" header for which drop answers true.
  void SetDropAuthorization(std::function<bool(std::string_view)> drop) { dropAuthorization_ = std::move(drop); }

  // Sessions the guard opened so far (tests and diagnostics).
  std::size_t SessionsOpened() const;

 private:
  struct Reply {
    int status = 0;
    std::string sessionID;  // the "Mcp-Session-Id" the upstream answered with
    std::string body;
  };
  // A reply past kMaxUpstreamReply fails with ReplyTooLarge.
  base::Result<Reply> post(const base::Context& ctx, const std::string& body, std::string_view sessionID,
                           std::string_view protocolVersion, const boost::json::value& id,
                           std::optional<std::chrono::milliseconds> timeout = std::nullopt,
                           const CallEvents* events = nullptr) const;
  // Answers a request the server made on a stream nobody hears (see CallEvents).
  void answerUnheard(const base::Context& ctx, const MessageShape& request, std::string_view sessionID,
                     std::string_view protocolVersion) const;
  // The guard's own upstream session for callers that bring none: opened with one initialize
  // on first use and kept; "" from an upstream that keeps no sessions.
  base::Result<std::string> ownSession(const base::Context& ctx) const;
  // A request within the guard's session was refused (400 or 404): the session is replaced only
  // when the upstream says of the guard's own ping in it that it is gone. Then every call in
  // flight within it fails and the new session's id is returned; nullopt while it lives (the
  // refusal was the request's, and goes to its caller alone).
  std::optional<std::string> replaceIfGone(const base::Context& ctx, const std::string& session) const;
  // The relay within the guard's session (see Proxy).
  void proxyWithin(http::ResponseWriter& w, http::Request& req, http::ClientRequest& r, const std::string& body,
                   std::string_view caller) const;

  std::string url_;
  std::function<bool(std::string_view)> dropAuthorization_;
  mutable std::mutex openMu_;  // held while a session is being opened
  mutable std::mutex sessionMu_;
  mutable std::optional<std::string> ownSession_;
  mutable std::deque<std::string> ownIDs_;  // the ids opened, newest last
  mutable std::size_t opened_ = 0;
  // One check of the session at a time; one that found it alive is trusted for a moment.
  mutable std::mutex probeMu_;
  mutable std::string aliveSession_;
  mutable std::chrono::steady_clock::time_point aliveUntil_{};
  // After a failed open, callers go without a session until this time instead of each paying
  // for another attempt.
  mutable std::chrono::steady_clock::time_point retryOpenAt_{};
  mutable CallMap calls_;
  mutable SessionOwners owners_;
  std::optional<UpstreamURL> parsed_;
  http::Client callClient_;
  http::Client proxyClient_;
};

}  // namespace corvd::guard
