/*
 * Holds tool calls until a person decides on them, announces them on event streams and counts the
 * places those streams take. Park puts a shared entry into pending_, queues an event for the
 * session's open streams and sleeps on the entry; Decide finds that entry by request id, fills it
 * and wakes the sleeper. ServeStream runs on the other end of the queues and sends what Park left
 * there. Pending calls, streams, places and session approvals each have a mutex of their own, and
 * streamsMu_ is taken before a stream's mutex.
 */
#include "guard/approvals.hpp"

#include "base/json.hpp"
#include "base/strings.hpp"
#include "base/timefmt.hpp"

namespace corvd::guard {

namespace {

constexpr std::size_t kStreamQueue = 8;

// The arguments as compact JSON; "" when there are none (or they are not JSON at all).
std::string CompactArguments(std::string_view raw) {
  if (base::TrimSpace(raw).empty()) return {};
  // Writing the parsed value out again drops the spacing: { "a": 1 } becomes {"a":1}. Text that
  // fails to parse never reaches the event, which takes this result unquoted.
  auto v = base::json::Parse(raw, {.maxBytes = 1 << 20, .maxDepth = 128});
  return v ? base::json::Marshal(*v) : std::string();
}

}  // namespace

std::string ApprovalEventJSON(const ApprovalRequest& req, std::string_view expiresAt) {
  // Built by hand: the arguments go in as already-compacted JSON text.
  std::string out = "{\"type\":\"zaza_approval_request\",\"request_id\":";
  base::json::AppendQuoted(out, req.RequestID);
  out += ",\"tool\":";
  base::json::AppendQuoted(out, req.Tool);
  if (auto args = CompactArguments(req.Arguments); !args.empty()) {
    out += ",\"arguments\":";
    out += args;
  }
  out += ",\"session_id\":";
  base::json::AppendQuoted(out, req.SessionID);
  out += ",\"expires_at\":";
  base::json::AppendQuoted(out, expiresAt);
  out += "}";
  return out;
}

base::Result<StreamPlace> ApprovalManager::TakeStreamPlace(std::string_view address, std::string_view identity) {
  const bool anonymous = identity.empty();
  std::lock_guard lk(placesMu_);
  auto count = [](const auto& m, std::string_view key) {
    auto it = m.find(key);
    return it == m.end() ? std::size_t{0} : it->second;
  };
  // All checks come before the first count changes, under one lock, so a refused caller leaves no
  // trace in the counts.
  if (!address.empty() && count(placesPerAddress_, address) >= streamLimits_.perAddress)
    return base::Fail("too many open approval streams for this address", base::ErrorKind::Busy);
  // An identity's first stream is not held to the signed-in share: whoever signed in finds one.
  const std::size_t mine = anonymous ? 0 : count(placesPerIdentity_, identity);
  if (!anonymous && mine >= streamLimits_.perIdentity)
    return base::Fail("too many open approval streams for this identity", base::ErrorKind::Busy);
  // With a perIdentity of 8, the first stream is no extra, the second to eighth each take one of
  // the signed-in share, and a ninth was refused above.
  const bool extra = !anonymous && mine > 0;
  if ((anonymous && anonymousPlaces_ >= streamLimits_.anonymousShare) ||
      (extra && signedInExtras_ >= streamLimits_.signedInShare))
    return base::Fail("too many open approval streams; try again later", base::ErrorKind::Unavailable);
  if (!address.empty()) ++placesPerAddress_[std::string(address)];
  if (anonymous) ++anonymousPlaces_;
  if (!anonymous) ++placesPerIdentity_[std::string(identity)];
  if (extra) ++signedInExtras_;
  // The lambda owns copies of the keys because the views may be gone by then, and remembers extra
  // so that it gives back just what was taken. It uses this, so the manager must outlive the
  // place.
  return StreamPlace([this, key = std::string(address), who = std::string(identity), anonymous, extra] {
    std::lock_guard lk(placesMu_);
    auto release = [](auto& m, const std::string& k) {
      if (auto it = m.find(k); it != m.end() && --it->second == 0) m.erase(it);
    };
    if (!key.empty()) release(placesPerAddress_, key);
    if (anonymous) --anonymousPlaces_;
    if (!anonymous) release(placesPerIdentity_, who);
    if (extra) --signedInExtras_;
  });
}

Decision ApprovalManager::Park(const base::Context& ctx, const ApprovalRequest& req) {
  auto entry = std::make_shared<Entry>();
  entry->req = req;
  auto now = std::chrono::system_clock::now();
  // The wall clock gives the time shown, cut to whole seconds, while the wait below uses the
  // steady clock and so ignores clock changes.
  entry->expiresAt = base::FormatRFC3339(std::chrono::floor<std::chrono::seconds>(now + timeout_), true);
  {
    std::lock_guard lk(pendingMu_);
    // The entry goes in before the event goes out, so a decision sent at once on seeing the event
    // finds it.
    pending_[req.RequestID] = entry;
  }
  std::string event = "data: " + ApprovalEventJSON(req, entry->expiresAt) + "\n\n";
  {
    std::lock_guard lk(streamsMu_);
    if (auto it = streams_.find(req.SessionID); it != streams_.end()) {
      for (const auto& s : it->second) {
        std::lock_guard slk(s->mu);
        if (s->events.size() >= kStreamQueue) continue;  // a full stream misses it
        s->events.push_back(event);
        s->cv.notify_one();
      }
    }
  }

  // Unless a decision replaces it, Approved stays false, so a time-out or cancel never reads as
  // consent.
  Decision out{.RequestID = req.RequestID};
  {
    auto wake = ctx.OnDone([entry] {
      // Taking the mutex keeps the wake-up from falling between the wait's check of ctx and its
      // sleep, where it would be lost.
      std::lock_guard lk(entry->mu);
      entry->cv.notify_all();
    });
    std::unique_lock lk(entry->mu);
    bool decided = entry->cv.wait_until(lk, std::chrono::steady_clock::now() + timeout_,
                                        [&] { return entry->decision.has_value() || ctx.Done(); });
    if (entry->decision) {
      out = *entry->decision;
    } else if (ctx.Done()) {
      out.Scope = "cancelled";
    } else {
      (void)decided;
      out.Scope = "timeout";
    }
  }
  std::lock_guard lk(pendingMu_);
  // A second call parked under the same id replaces the first in the map; the comparison keeps the
  // first from removing the second's entry.
  if (auto it = pending_.find(req.RequestID); it != pending_.end() && it->second == entry) pending_.erase(it);
  return out;
}

base::Status ApprovalManager::Decide(std::string_view requestID, std::optional<std::string_view> sessionID,
                                     Decision d) {
  std::shared_ptr<Entry> entry;
  {
    std::lock_guard lk(pendingMu_);
    auto it = pending_.find(requestID);
    if (it != pending_.end() && (!sessionID || it->second->req.SessionID == *sessionID)) entry = it->second;
  }
  if (!entry) return base::Fail("approval_manager: request " + base::Quote(requestID) + " not found");
  std::lock_guard lk(entry->mu);
  if (!entry->decision) {
    d.RequestID = std::string(requestID);
    entry->decision = std::move(d);
    entry->cv.notify_all();
  }
  return base::Ok();
}

bool ApprovalManager::IsWaiting(std::string_view requestID, std::string_view sessionID) const {
  std::lock_guard lk(pendingMu_);
  auto it = pending_.find(requestID);
  return it != pending_.end() && it->second->req.SessionID == sessionID;
}

std::vector<WaitingCall> ApprovalManager::ListWaiting() const {
  std::vector<WaitingCall> out;
  std::lock_guard lk(pendingMu_);
  out.reserve(pending_.size());
  for (const auto& [id, e] : pending_)
    out.push_back({e->req.RequestID, e->req.SessionID, e->req.Tool, CompactArguments(e->req.Arguments), e->expiresAt});
  return out;
}

bool ApprovalManager::SessionWaiting(std::string_view sessionID) const {
  std::lock_guard lk(pendingMu_);
  for (const auto& [id, e] : pending_)
    if (e->req.SessionID == sessionID) return true;
  return false;
}

bool ApprovalManager::IsSessionApproved(std::string_view sessionID, std::string_view tool) const {
  std::shared_lock lk(sessionMu_);
  auto it = sessionApproved_.find(sessionID);
  return it != sessionApproved_.end() && it->second.contains(tool);
}

// Neither Park nor Decide calls this, so a "session" decision covers later calls only once it is
// recorded here.
void ApprovalManager::RecordSessionApproval(std::string_view sessionID, std::string_view tool) {
  std::unique_lock lk(sessionMu_);
  sessionApproved_[std::string(sessionID)].emplace(tool);
}

void ApprovalManager::ServeStream(const base::Context& ctx, http::ResponseWriter& w, std::string_view sessionID) {
  w.Header().Set("Content-Type", "text/event-stream");
  w.Header().Set("Cache-Control", "no-cache");
  w.Header().Set("Connection", "keep-alive");
  auto stream = std::make_shared<Stream>();
  {
    std::lock_guard lk(streamsMu_);
    streams_[std::string(sessionID)].push_back(stream);
  }
  // The client learns at once that its stream is open, not at the first event.
  w.WriteHeader(200);
  bool open = w.Flush().has_value();
  if (open) {
    auto wake = ctx.OnDone([stream] {
      std::lock_guard lk(stream->mu);
      stream->done = true;
      stream->cv.notify_all();
    });
    using Clock = std::chrono::steady_clock;
    const auto limits = streamLimits_;
    auto lastEvent = Clock::now();
    for (;;) {
      std::string event;
      {
        std::unique_lock lk(stream->mu);
        // By default this wakes every 30 seconds when quiet, so the 20th quiet wake in a row
        // reaches the 10-minute idle limit.
        bool ready = stream->cv.wait_for(lk, std::min(limits.keepAlive, limits.idle),
                                         [&] { return stream->done || !stream->events.empty(); });
        if (stream->done) break;
        if (ready) {
          // The event is moved out so that the mutex is free during the write; Park needs it while
          // holding streamsMu_, and a slow client would stall it.
          event = std::move(stream->events.front());
          stream->events.pop_front();
        }
      }
      if (event.empty()) {
        // Nothing to tell: end a stream idle past its limit, else keep its connection alive.
        if (Clock::now() - lastEvent >= limits.idle && !SessionWaiting(sessionID)) break;
        event = ": keep-alive\n\n";
      } else {
        lastEvent = Clock::now();
      }
      if (!w.Write(event) || !w.Flush()) break;
    }
  }
  std::lock_guard lk(streamsMu_);
  auto& list = streams_[std::string(sessionID)];
  std::erase(list, stream);
}

}  // namespace corvd::guard
