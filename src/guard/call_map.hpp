#pragma once
// The calls of callers that share the guard's one upstream session. Each request goes up under
// an id of the guard's own, and its reply comes back under the caller's: two callers that
// chose the same id never meet. What a caller may name within that session, a cancel or the
// answer to a request the server made on its stream, is only ever its own.
#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.hpp"

namespace corvd::guard {

// The top-level members of a JSON-RPC message that routing needs, as views into its text.
struct MessageShape {
  std::optional<std::string_view> id;
  std::optional<std::string_view> method;  // the JSON text, quotes included
  std::optional<std::string_view> params;
  bool answer = false;  // it has "result" or "error"
  bool repeatedID = false;
};
// The shape of an object text (keys written with escapes are read as what they spell);
// nullopt when the text is no object. The text must already be known to be valid JSON.
std::optional<MessageShape> ShapeOf(std::string_view text);
// text with the piece `part` (a view into text) replaced.
std::string Splice(std::string_view text, std::string_view part, std::string_view replacement);
// The JSON text an id compares by (numbers and strings written one way); "" when it is no JSON.
std::string CanonicalID(std::string_view idText);

class CallMap {
 public:
  struct Call {
    std::string guardID;      // JSON text of the id it went up under
    std::string caller;       // who made it
    std::string callerID;     // canonical text of the caller's own id
    std::string callerIDRaw;  // the caller's id as written
    // Guarded by the map's lock.
    std::string session;
    base::CancelFunc cancel;
    std::atomic<bool> sessionEnded{false};
  };
  using Handle = std::shared_ptr<Call>;

  // A call of caller with this id text within session; cancel ends its exchange when the
  // session turns out to be gone. It stays until End.
  Handle Begin(std::string caller, std::string_view callerIDRaw, std::string session, base::CancelFunc cancel);
  void End(const Handle& call);
  // The call goes on within another session, under a new cancel.
  void Moved(const Handle& call, std::string session, base::CancelFunc cancel);
  // The guard's id of caller's call in flight under this id; nullopt when it has none.
  std::optional<std::string> Find(std::string_view caller, std::string_view callerIDText) const;
  // Every call within session fails: its exchange is cancelled and it is marked ended.
  void EndSession(std::string_view session);

  // The server asked caller something (a request on that caller's stream): only caller may
  // answer it, once.
  void ExpectAnswer(std::string_view caller, std::string_view idText);
  bool TakeAnswer(std::string_view caller, std::string_view idText);

  std::size_t InFlight() const;

 private:
  mutable std::mutex mu_;
  uint64_t next_ = 0;
  std::map<std::string, Handle, std::less<>> calls_;
  std::deque<std::pair<std::string, std::string>> answers_;  // (caller, canonical id), oldest first
};

// Rewrites an upstream event stream within a session the guard keeps for one client of a caller
// (a person's clients share one): the reply to its call and any notice naming that call
// ("requestId" of a cancel or progress) under the client's id, and every request the server
// makes noted as the client's to answer. What belongs to no call of the client (another call's
// reply or notice) is dropped, and so are the upstream's event ids, which name events of the
// whole session: a client resuming from one would be handed the others' events. An event whose
// data is no JSON is dropped; one whose data is a batch (a JSON array) is taken apart, each
// member routed as above and sent as an event of its own. Events are passed on whole; one whose
// JSON-RPC text (its data) runs past `limit` is dropped, and so is one whose other lines run past
// kMaxEventLines.
class StreamRewriter {
 public:
  // The most an event's lines other than its data ("event:", "retry:", comments) may hold.
  static constexpr std::size_t kMaxEventLines = 64 << 10;
  // call: the caller's request the stream answers; null on the stream of a notification or an
  // answer, which carries no reply of the caller's.
  StreamRewriter(CallMap& calls, std::string caller, const CallMap::Call* call, std::size_t limit);
  // Feeds bytes of the stream; returns what to send on.
  std::string Feed(std::string_view bytes);
  // What is left at the end of the stream.
  std::string Finish();
  bool SawReply() const { return sawReply_; }
  // An event past the limit was dropped.
  bool Oversized() const { return oversized_; }
  // What it holds of events still on their way (bytes of memory).
  std::size_t Held() const { return pending_.capacity() + lines_.capacity() + data_.capacity(); }

 private:
  // The messages of the event's data to send on, each the data of an event; none when it is
  // dropped.
  std::vector<std::string> rewrite(std::string_view data);
  // One message (a JSON object's text) as the caller gets it; nullopt when it is not the
  // caller's.
  std::optional<std::string> route(std::string_view message);
  // The event's text, ended by `end` (the blank line that ended it, "" at the stream's end);
  // nullopt when it is dropped.
  std::optional<std::string> endEvent(std::string_view end);
  // The event under way is past the limit: it is dropped, up to its end.
  void dropEvent();
  CallMap& calls_;
  std::string caller_;
  const CallMap::Call* call_;
  std::size_t limit_;
  std::string pending_;
  std::string lines_;  // the event's other lines, as they came
  std::string data_;
  bool hasData_ = false;
  bool sawReply_ = false;
  bool oversized_ = false;
  bool skipping_ = false;  // the rest of an event past the limit
  bool lineCut_ = false;   // the rest of a line let go before its end
};

// A JSON reply body with which the upstream answered a request within a session the guard keeps,
// as the caller gets it (call: the caller's request, null for a notification or an answer): the call's
// own reply under the caller's id, and answers that name no request (an error with a null id);
// of a batch, those members alone (one member as itself). nullopt when nothing in it is the
// caller's. A body that is no JSON at all is no message of anyone's and comes back unchanged.
std::optional<std::string> RouteReplyBody(std::string_view body, const CallMap::Call* call);

// The one reply in a JSON body to the request that went up under the id upID, with its id
// written as callerID: the object itself or, of a batch, the member that answers it; failing
// that, an answer that names no request (an error with a null id). nullopt when the body holds
// neither (another call's reply alone, say). A body that is no JSON object or array is no
// message of anyone's and comes back unchanged.
std::optional<std::string> ReplyFor(std::string_view body, std::string_view upID, std::string_view callerID);

}  // namespace corvd::guard
