// Where a caller without an upstream session of its own goes, and the sessions the guard opens
// and ends for callers (UpstreamSessions): each caller's alone, none shared.
#include <fmt/format.h>

#include <algorithm>

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/strings.hpp"
#include "guard/relay_request.hpp"
#include "guard/upstream.hpp"
#include "guard/zaza_claims.hpp"

namespace corvd::guard {

namespace {

// A failure that stops every open is not tried again for a while.
constexpr auto kOpenRetryFirst = std::chrono::milliseconds(1000);
constexpr auto kOpenRetryMost = std::chrono::milliseconds(30000);
constexpr std::string_view kOpenFailed = "Corvendal Guard: the upstream could not open a session; try again later: ";

// Why an initialize reply opened nothing: a status outside 2xx, or a body that is not a
// JSON-RPC success (an error result: a program that could not start); nullopt for a success.
std::optional<std::string> InitializeFailure(int status, const std::string& body) {
  if (status < 200 || status > 299) {
    // The upstream's reason goes with it (the daemon's for a server whose set-up failed).
    std::string reason = RefusalReason(body);
    return reason.empty() ? fmt::format("status {}", status) : fmt::format("status {}: {}", status, reason);
  }
  auto v = base::json::Parse(body, {.maxBytes = body.size() + 1, .maxDepth = 64});
  const auto* o = v ? v->if_object() : nullptr;
  if (!o) return std::string("its reply is no JSON-RPC message");
  if (const auto* err = o->if_contains("error"); err && !err->is_null()) {
    const auto* e = err->if_object();
    const auto* message = e ? e->if_contains("message") : nullptr;
    if (message && message->is_string()) {
      std::string text(message->as_string());
      if (text.size() > 512) text.resize(512);
      return text;
    }
    return std::string("an error result");
  }
  const auto* result = o->if_contains("result");
  if (!result || !result->is_object()) return std::string("no result");
  return std::nullopt;
}
// A session found alive is not checked again for a second, so a storm of refused requests
// costs one ping a second.
constexpr auto kAliveFor = std::chrono::seconds(1);
// Ending a session the guard let go is brief, and its answer is not waited on longer.
constexpr auto kEndTimeout = std::chrono::milliseconds(5000);

// The seconds a "Retry-After" asks for (a number of them; a date is taken as a minute), within
// a second and an hour.
int RetryAfterSeconds(std::string_view text) {
  int seconds = 0;
  text = base::TrimSpace(text);
  if (text.empty() || text.size() > 9 ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return 60;
  for (char c : text) seconds = seconds * 10 + (c - '0');
  return std::clamp(seconds, 1, 3600);
}

}  // namespace

bool Upstream::IsCallersSession(std::string_view id, std::string_view caller) const {
  return sessions_.Owns(id, caller);
}

std::size_t Upstream::SessionsOpened() const {
  std::lock_guard lk(openMu_);
  return opened_;
}

std::string Upstream::sessionPath() const {
  if (!parsed_) return {};
  return parsed_->path.empty() ? std::string("/") : parsed_->path;
}

std::expected<std::string, SessionRefusal> Upstream::openSession(const base::Context& ctx) const {
  {
    std::lock_guard lk(openMu_);
    const auto now = std::chrono::steady_clock::now();
    if (now < retryOpenAt_) {
      SessionRefusal paused = lastFailure_;
      paused.retryAfter = static_cast<int>(std::chrono::ceil<std::chrono::seconds>(retryOpenAt_ - now).count());
      return std::unexpected(paused);
    }
  }
  static constexpr std::string_view kInit =
      R"({"jsonrpc":"2.0","id":"corvd-guard-session","method":"initialize","params":{"protocolVersion":"2025-03-26","capabilities":{},"clientInfo":{"name":"corvd-guard","version":"0.1.0"}}})";
  const auto waited = sessions_.Bounds().openTimeout;
  auto init = post(ctx, std::string(kInit), "", "", boost::json::value("corvd-guard-session"), waited);
  std::optional<SessionRefusal> failed;
  // Whether the failure says that no open could succeed now.
  bool stopsEveryOpen = true;
  if (!init) {
    // An upstream slow to set up says nothing of the next open, which may find it ready.
    const bool slow = init.error().Is(base::ErrorKind::DeadlineExceeded);
    stopsEveryOpen = !slow;
    failed = slow ? SessionRefusal{504,
                                   std::string(kOpenFailed) +
                                       fmt::format("it did not answer within {} s",
                                                   std::chrono::ceil<std::chrono::seconds>(waited).count()),
                                   5}
                  : SessionRefusal{502, std::string(kOpenFailed) + init.error().Message()};
  } else if (auto cause = InitializeFailure(init->status, init->body)) {
    failed = SessionRefusal{503, std::string(kOpenFailed) + *cause};
    if (StatesSessionLimit(init->status, init->body)) {
      // Refused for want of room: what the guard holds is all the upstream keeps for it. The
      // guard's bounds, narrowed to what it learnt, keep further opens within its room, and a
      // caller after a session ends is served at once.
      sessions_.UpstreamFull();
      stopsEveryOpen = false;
    } else if (init->status == 429) {
      // A rate limit: its caller hears it with when to come back, and nobody else is paused.
      failed->status = 429;
      failed->retryAfter = RetryAfterSeconds(init->retryAfter);
      stopsEveryOpen = false;
    }
    // A session named with a failure is of no use to anyone.
    if (!init->sessionID.empty()) endUpstream({init->sessionID});
  }
  std::unique_lock lk(openMu_);
  if (failed && !stopsEveryOpen) return std::unexpected(*failed);
  // A caller that went away says nothing of the upstream: no pause for everyone else.
  if (failed && ctx.Done()) return std::unexpected(*failed);
  if (failed) {
    // Each failure in a row waits twice as long, up to a bound: a program that cannot start is
    // not asked to start for every caller, and one that can again is found soon.
    const auto pause =
        std::min<std::chrono::milliseconds>(kOpenRetryFirst * (1 << std::min(openFailures_, 8)), kOpenRetryMost);
    ++openFailures_;
    retryOpenAt_ = std::chrono::steady_clock::now() + pause;
    failed->retryAfter = static_cast<int>(std::chrono::ceil<std::chrono::seconds>(pause).count());
    lastFailure_ = *failed;
    base::log::Printf("guard: opening an upstream session failed ({}); the next try in {} ms", failed->why,
                      pause.count());
    return std::unexpected(*failed);
  }
  openFailures_ = 0;
  // Only an initialize that succeeded says whether the upstream keeps sessions.
  stateful_ = init->sessionID.empty() ? Stateful::No : Stateful::Yes;
  if (init->sessionID.empty()) return std::string();
  ++opened_;
  lk.unlock();
  static const std::string kInitialized = R"({"jsonrpc":"2.0","method":"notifications/initialized"})";
  (void)post(ctx, kInitialized, init->sessionID, "", nullptr);
  return init->sessionID;
}

bool Upstream::KeepsNoSessions(const base::Context& ctx) const {
  {
    std::lock_guard lk(openMu_);
    if (stateful_ != Stateful::Unknown) return stateful_ == Stateful::No;
  }
  // Found out once, with a session of the guard's that is ended at once.
  auto sid = openSession(ctx);
  if (sid && !sid->empty()) endUpstream({*sid});
  return sid && sid->empty();
}

std::expected<UpstreamSessions::Place, SessionRefusal> Upstream::Reserve(const SessionHolder& who) const {
  auto place = sessions_.Reserve(who);
  if (place && !place->reclaimed.empty()) endUpstream(place->reclaimed);
  if (!place && !place.error().reclaimed.empty()) endUpstream(std::exchange(place.error().reclaimed, {}));
  return place;
}

std::expected<Placement, SessionRefusal> Upstream::Place(const base::Context& ctx, const SessionlessCaller& who,
                                                         std::string_view caller) const {
  if (!who.key.empty()) return keptSession(ctx, who);
  {
    std::lock_guard lk(openMu_);
    if (stateful_ == Stateful::No) return Placement{.who = who};
  }
  // An anonymous caller's own session, opened now and handed to it with the reply.
  auto sid = openRecorded(ctx, who.holder, {.kind = UpstreamSessions::Kind::HandedBack, .owner = std::string(caller)});
  if (!sid) return std::unexpected(sid.error());
  // An upstream that keeps none: the request goes without one.
  if (sid->empty()) return Placement{.who = who};
  return Placement{.session = *sid, .handedBack = true, .who = who};
}

std::expected<std::string, SessionRefusal> Upstream::openRecorded(const base::Context& ctx, const SessionHolder& holder,
                                                                  const UpstreamSessions::Record& what) const {
  for (int attempt = 0;; ++attempt) {
    auto place = Reserve(holder);
    if (!place) return std::unexpected(place.error());
    auto sid = openSession(ctx);
    if (!sid) return std::unexpected(sid.error());
    if (sid->empty()) return std::string();
    const bool known = sessions_.Knows(*sid);
    if (sessions_.Add(*place, *sid, what)) return *sid;
    // Not this caller's to have: the upstream's session under the id is ended (whoever the
    // record gives it to hears from the upstream that it is unknown, and starts anew).
    endUpstream({*sid});
    if (!known) return std::unexpected(SessionRefusal{502, std::string(kOpenFailed) + "its session id cannot be held"});
    base::log::Printf("guard: the upstream handed out a session id another caller holds; opening another");
    if (attempt > 0) return std::unexpected(SessionRefusal{503, std::string(kIDTaken), 1});
  }
}

std::string Upstream::ResultScope(std::string_view session, std::string_view keptKey) const {
  if (!session.empty()) {
    std::string record = sessions_.RecordOf(session);
    return record.empty() ? std::string() : "record\n" + record;
  }
  {
    std::lock_guard lk(openMu_);
    if (stateful_ != Stateful::No) return {};
  }
  return keptKey.empty() ? std::string() : "kept\n" + std::string(keptKey);
}

std::optional<Placement> Upstream::Held(const SessionlessCaller& who) const {
  {
    std::lock_guard lk(openMu_);
    if (stateful_ == Stateful::No) return Placement{.who = who};
  }
  if (who.key.empty()) return std::nullopt;
  auto id = sessions_.KeptFor(who.key);
  if (!id) return std::nullopt;
  return Placement{.session = *id, .who = who};
}

std::expected<Placement, SessionRefusal> Upstream::keptSession(const base::Context& ctx,
                                                               const SessionlessCaller& who) const {
  std::shared_ptr<std::mutex> gate;
  {
    std::lock_guard lk(openMu_);
    if (stateful_ == Stateful::No) return Placement{.who = who};
    std::erase_if(opening_, [](const auto& kv) { return kv.second.expired(); });
    auto& weak = opening_[who.key];
    gate = weak.lock();
    if (!gate) {
      gate = std::make_shared<std::mutex>();
      weak = gate;
    }
  }
  if (auto id = sessions_.KeptFor(who.key)) return Placement{.session = *id, .who = who};
  // One opening per caller at a time: its calls that arrive meanwhile take the session it
  // opens, rather than each opening one.
  std::lock_guard opening(*gate);
  if (auto id = sessions_.KeptFor(who.key)) return Placement{.session = *id, .who = who};
  auto sid =
      openRecorded(ctx, who.holder, {.kind = UpstreamSessions::Kind::Kept, .key = who.key, .endsAt = who.endsAt});
  if (!sid) return std::unexpected(sid.error());
  if (sid->empty()) return Placement{.who = who};
  return Placement{.session = *sid, .who = who};
}

Upstream::Adoption Upstream::adopt(std::string_view id, const Relay& how) const {
  // Known already: the caller's own one again, or another caller's, which goes to nobody else.
  if (sessions_.Knows(id)) return sessions_.Owns(id, how.caller) ? Adoption::Recorded : Adoption::Taken;
  UpstreamSessions::Place spare;
  UpstreamSessions::Place* place = how.place;
  if (!place || !*place) {
    auto taken = Reserve(how.holder);
    if (!taken) return Adoption::NoRoom;
    spare = std::move(*taken);
    place = &spare;
  }
  if (sessions_.Add(*place, id, {.kind = UpstreamSessions::Kind::Opened, .owner = std::string(how.caller)}))
    return Adoption::Recorded;
  // Taken meanwhile by another caller's open, or not an id the guard can hold.
  return sessions_.Knows(id) ? Adoption::Taken : Adoption::NoRoom;
}

std::optional<std::string> Upstream::replaceIfGone(const base::Context& ctx, const Placement& placed) const {
  const std::string& session = placed.session;
  std::lock_guard probe(probeMu_);
  // Another call found it gone already.
  if (auto now = sessions_.KeptFor(placed.who.key); now && *now != session) return *now;
  if (aliveSession_ == session && std::chrono::steady_clock::now() < aliveUntil_) return std::nullopt;
  static const std::string kProbe = R"({"jsonrpc":"2.0","id":"corvd-guard-probe","method":"ping"})";
  auto ping = post(ctx, kProbe, session, "", boost::json::value("corvd-guard-probe"), kProbeTimeout);
  // Only the upstream's own word ends the session (its 404 for it at the session's path, or its
  // 400 saying no valid session was given); an upstream that did not answer, or refused the
  // ping as a bad request, is not known to have forgotten it.
  if (!ping || !SaysSessionUnknown(ping->status, ping->body)) {
    aliveSession_ = session;
    aliveUntil_ = std::chrono::steady_clock::now() + kAliveFor;
    return std::nullopt;
  }
  base::log::Printf("guard: the upstream ended a session kept for a caller (status {}); opening a new one",
                    ping->status);
  calls_.EndSession(session);
  sessions_.Forget(session);
  auto fresh = keptSession(ctx, placed.who);
  if (!fresh || fresh->session.empty()) return std::nullopt;
  return fresh->session;
}

void Upstream::EndAll(std::chrono::milliseconds budget) const {
  endUpstream(sessions_.TakeAll(), std::chrono::steady_clock::now() + budget);
}

void Upstream::endUpstream(const std::vector<std::string>& ids, std::chrono::steady_clock::time_point deadline) const {
  for (const auto& id : ids) {
    calls_.EndSession(id);
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= std::chrono::milliseconds(0)) continue;
    http::ClientRequest r;
    r.timeout = std::min<std::chrono::milliseconds>(kEndTimeout, left);
    r.method = "DELETE";
    r.url = url_;
    r.headers.Set("Mcp-Session-Id", id);
    (void)callClient_.Do(base::Context::Background(), r);
  }
}

void Upstream::sweep(std::stop_token stop) const {
  const auto period = std::clamp<std::chrono::milliseconds>(sessions_.Bounds().idle / 4, std::chrono::milliseconds(100),
                                                            std::chrono::milliseconds(15000));
  std::unique_lock lk(sweepMu_);
  while (!stop.stop_requested()) {
    sweepCV_.wait_for(lk, stop, period, [] { return false; });
    if (stop.stop_requested()) break;
    lk.unlock();
    endUpstream(sessions_.TakeIdle(std::chrono::steady_clock::now(), NowUnixSeconds()));
    lk.lock();
  }
}

}  // namespace corvd::guard
