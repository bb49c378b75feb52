// Where a caller without an upstream session of its own goes, and the sessions the guard opens
// and ends for callers (UpstreamSessions): each caller's alone, none shared.
#include <algorithm>

#include "base/log.hpp"
#include "guard/relay_request.hpp"
#include "guard/upstream.hpp"
#include "guard/zaza_claims.hpp"

namespace corvd::guard {

namespace {

// Opening a session comes before the caller's request: it gets a shorter limit of its own, and
// a failure is not tried again for a while.
constexpr auto kOpenTimeout = std::chrono::milliseconds(10000);
constexpr auto kOpenRetry = std::chrono::seconds(30);
// A session found alive is not checked again for a second, so a storm of refused requests
// costs one ping a second.
constexpr auto kAliveFor = std::chrono::seconds(1);
// Ending a session the guard let go is brief, and its answer is not waited on longer.
constexpr auto kEndTimeout = std::chrono::milliseconds(5000);

}  // namespace

bool Upstream::IsCallersSession(std::string_view id, std::string_view caller) const {
  return sessions_.Owns(id, caller);
}

std::size_t Upstream::SessionsOpened() const {
  std::lock_guard lk(openMu_);
  return opened_;
}

base::Result<std::string> Upstream::openSession(const base::Context& ctx) const {
  {
    std::lock_guard lk(openMu_);
    if (std::chrono::steady_clock::now() < retryOpenAt_) return base::Fail("upstream initialize: failed recently");
  }
  static constexpr std::string_view kInit =
      R"({"jsonrpc":"2.0","id":"corvd-guard-session","method":"initialize","params":{"protocolVersion":"2025-03-26","capabilities":{},"clientInfo":{"name":"corvd-guard","version":"0.1.0"}}})";
  auto init = post(ctx, std::string(kInit), "", "", boost::json::value("corvd-guard-session"), kOpenTimeout);
  if (!init || init->status < 200 || init->status > 299) {
    std::lock_guard lk(openMu_);
    retryOpenAt_ = std::chrono::steady_clock::now() + kOpenRetry;
    if (!init) return std::unexpected(init.error());
    return base::Failf("upstream initialize: status {}", init->status);
  }
  if (!init->sessionID.empty()) {
    static const std::string kInitialized = R"({"jsonrpc":"2.0","method":"notifications/initialized"})";
    (void)post(ctx, kInitialized, init->sessionID, "", nullptr);
  }
  std::lock_guard lk(openMu_);
  stateful_ = init->sessionID.empty() ? Stateful::No : Stateful::Yes;
  if (!init->sessionID.empty()) ++opened_;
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
  auto place = Reserve(who.holder);
  if (!place) return std::unexpected(place.error());
  auto sid = openSession(ctx);
  // None opened: the request goes without one, and the upstream answers it as it does.
  if (!sid || sid->empty()) return Placement{.who = who};
  if (!sessions_.Add(*place, *sid, {.kind = UpstreamSessions::Kind::HandedBack, .owner = std::string(caller)}))
    return Placement{.who = who};
  return Placement{.session = *sid, .handedBack = true, .who = who};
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
  auto place = Reserve(who.holder);
  if (!place) return std::unexpected(place.error());
  auto sid = openSession(ctx);
  if (!sid || sid->empty()) return Placement{.who = who};
  (void)sessions_.Add(*place, *sid, {.kind = UpstreamSessions::Kind::Kept, .key = who.key, .endsAt = who.endsAt});
  return Placement{.session = *sid, .who = who};
}

bool Upstream::adopt(std::string_view id, const Relay& how) const {
  if (sessions_.Knows(id)) return true;
  UpstreamSessions::Place spare;
  UpstreamSessions::Place* place = how.place;
  if (!place || !*place) {
    auto taken = Reserve(how.holder);
    if (!taken) return false;
    spare = std::move(*taken);
    place = &spare;
  }
  return sessions_.Add(*place, id, {.kind = UpstreamSessions::Kind::Opened, .owner = std::string(how.caller)});
}

std::optional<std::string> Upstream::replaceIfGone(const base::Context& ctx, const Placement& placed) const {
  const std::string& session = placed.session;
  std::lock_guard probe(probeMu_);
  // Another call found it gone already.
  if (auto now = sessions_.KeptFor(placed.who.key); now && *now != session) return *now;
  if (aliveSession_ == session && std::chrono::steady_clock::now() < aliveUntil_) return std::nullopt;
  static const std::string kProbe = R"({"jsonrpc":"2.0","id":"corvd-guard-probe","method":"ping"})";
  auto ping = post(ctx, kProbe, session, "", boost::json::value("corvd-guard-probe"), kProbeTimeout);
  // Only the upstream's own word ends the session; an upstream that did not answer is not
  // known to have forgotten it.
  if (!ping || !SessionRefused(ping->status)) {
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
