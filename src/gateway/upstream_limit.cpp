/*
 * Counts the live places taken per arrival and server, and refuses a new one once that count
 * reaches the cap of its arrival. TryAcquire hands out a lease that shares ownership of the
 * limiter, and the lease's destruction or Reset gives the place back through Release. One mutex
 * guards the counts and both caps. A lease can also travel inside a context, from which its first
 * taker moves it out.
 */
#include "gateway/upstream_limit.hpp"

#include <fmt/format.h>

#include "base/strings.hpp"

namespace corvd::gateway {

namespace {
// Only its address matters: it is the context key.
const int kPendingLeaseKey = 0;

std::string KeyOf(std::string_view serverId, Arrival arrival) {
  return std::string(ArrivalName(arrival)) + "\n" + std::string(serverId);
}
}  // namespace

UpstreamLease::UpstreamLease(std::shared_ptr<UpstreamLimiter> limiter, std::string key)
    : limiter_(std::move(limiter)), key_(std::move(key)) {}

UpstreamLease::UpstreamLease(UpstreamLease&& o) noexcept : limiter_(std::move(o.limiter_)), key_(std::move(o.key_)) {
  o.limiter_.reset();
}

UpstreamLease& UpstreamLease::operator=(UpstreamLease&& o) noexcept {
  if (this != &o) {
    // The place already held goes back first, or its count would stay taken for good.
    Reset();
    limiter_ = std::move(o.limiter_);
    key_ = std::move(o.key_);
    o.limiter_.reset();
  }
  return *this;
}

UpstreamLease::~UpstreamLease() {
  Reset();
}

void UpstreamLease::Reset() {
  // Moving the pointer out makes a second Reset do nothing, and the local copy keeps the limiter
  // alive until Release returns.
  if (auto l = std::move(limiter_)) l->Release(key_);
  limiter_.reset();
}

std::shared_ptr<UpstreamLimiter> UpstreamLimiter::Create(std::size_t cap, std::size_t remoteCap) {
  return std::shared_ptr<UpstreamLimiter>(new UpstreamLimiter(cap, remoteCap));
}

UpstreamLease UpstreamLimiter::TryAcquire(std::string_view serverId, Arrival arrival) {
  std::string key = KeyOf(serverId, arrival);
  std::lock_guard lk(mu_);
  auto it = live_.find(key);
  if (it == live_.end()) it = live_.emplace(key, 0).first;
  // With a cap of 32, a count of 31 still admits one more and 32 is refused.
  if (it->second >= (arrival == Arrival::Remote ? remoteCap_ : cap_)) return {};
  ++it->second;
  return UpstreamLease(shared_from_this(), std::move(key));
}

std::size_t UpstreamLimiter::Live(std::string_view serverId, Arrival arrival) const {
  std::lock_guard lk(mu_);
  auto it = live_.find(KeyOf(serverId, arrival));
  return it == live_.end() ? 0 : it->second;
}

std::size_t UpstreamLimiter::Cap(Arrival arrival) const {
  std::lock_guard lk(mu_);
  return arrival == Arrival::Remote ? remoteCap_ : cap_;
}

// Lowering a cap ends no lease: with 20 live and a new cap of 10, TryAcquire refuses until 11 are
// given back.
void UpstreamLimiter::SetCap(std::size_t cap, Arrival arrival) {
  std::lock_guard lk(mu_);
  (arrival == Arrival::Remote ? remoteCap_ : cap_) = cap;
}

void UpstreamLimiter::Release(const std::string& key) {
  std::lock_guard lk(mu_);
  auto it = live_.find(key);
  if (it == live_.end()) return;
  // Dropping the entry at zero keeps idle servers out of the map.
  if (--it->second == 0) live_.erase(it);
}

std::string UpstreamLimitMessage(std::string_view serverId, std::size_t cap, Arrival arrival,
                                 std::string_view remoteHeader) {
  if (arrival == Arrival::Remote) {
    std::string why =
        fmt::format("server {} has {} live sessions of remote callers, their limit; end one of them and retry",
                    base::Quote(serverId), cap);
    if (!remoteHeader.empty())
      why += fmt::format(" (the caller counts as remote: its request carries a {} header)", base::Quote(remoteHeader));
    return why;
  }
  return fmt::format("server {} has {} live sessions, its limit; end one of them and retry", base::Quote(serverId),
                     cap);
}

base::Context WithPendingLease(const base::Context& ctx, std::shared_ptr<PendingLease> lease) {
  return ctx.WithValue(&kPendingLeaseKey, std::move(lease));
}

UpstreamLease TakePendingLease(const base::Context& ctx) {
  const auto* p = ctx.Value<std::shared_ptr<PendingLease>>(&kPendingLeaseKey);
  if (!p || !*p) return {};
  std::lock_guard lk((*p)->mu);
  // Moved under the lock because copies of the context share one PendingLease; a later taker gets
  // an empty lease.
  return std::move((*p)->lease);
}

}  // namespace corvd::gateway
