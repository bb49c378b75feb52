#include "gateway/upstream_limit.hpp"

#include <fmt/format.h>

#include "base/strings.hpp"

namespace corvd::gateway {

namespace {
const int kPendingLeaseKey = 0;
}  // namespace

UpstreamLease::UpstreamLease(std::shared_ptr<UpstreamLimiter> limiter, std::string serverId)
    : limiter_(std::move(limiter)), serverId_(std::move(serverId)) {}

UpstreamLease::UpstreamLease(UpstreamLease&& o) noexcept
    : limiter_(std::move(o.limiter_)), serverId_(std::move(o.serverId_)) {
  o.limiter_.reset();
}

UpstreamLease& UpstreamLease::operator=(UpstreamLease&& o) noexcept {
  if (this != &o) {
    Reset();
    limiter_ = std::move(o.limiter_);
    serverId_ = std::move(o.serverId_);
    o.limiter_.reset();
  }
  return *this;
}

UpstreamLease::~UpstreamLease() {
  Reset();
}

void UpstreamLease::Reset() {
  if (auto l = std::move(limiter_)) l->Release(serverId_);
  limiter_.reset();
}

std::shared_ptr<UpstreamLimiter> UpstreamLimiter::Create(std::size_t cap) {
  return std::shared_ptr<UpstreamLimiter>(new UpstreamLimiter(cap));
}

UpstreamLease UpstreamLimiter::TryAcquire(std::string_view serverId) {
  std::lock_guard lk(mu_);
  auto it = live_.find(serverId);
  if (it == live_.end()) it = live_.emplace(std::string(serverId), 0).first;
  if (it->second >= cap_) return {};
  ++it->second;
  return UpstreamLease(shared_from_this(), std::string(serverId));
}

std::size_t UpstreamLimiter::Live(std::string_view serverId) const {
  std::lock_guard lk(mu_);
  auto it = live_.find(serverId);
  return it == live_.end() ? 0 : it->second;
}

void UpstreamLimiter::SetCap(std::size_t cap) {
  std::lock_guard lk(mu_);
  cap_ = cap;
}

void UpstreamLimiter::Release(const std::string& serverId) {
  std::lock_guard lk(mu_);
  auto it = live_.find(serverId);
  if (it == live_.end()) return;
  if (--it->second == 0) live_.erase(it);
}

std::string UpstreamLimitMessage(std::string_view serverId, std::size_t cap) {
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
  return std::move((*p)->lease);
}

}  // namespace corvd::gateway
