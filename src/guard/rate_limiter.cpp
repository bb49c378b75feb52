/*
 * Limits how often each key may pass, with a thread of its own that clears out idle keys. Two
 * locks split the state: mu_ guards the buckets for Allow, EvictIdle and Buckets, while stopMu_
 * guards only the stop flag the thread waits on. The destructor calls Stop before it joins, since
 * the thread ends only once that flag is set.
 */
#include "guard/rate_limiter.hpp"

#include <algorithm>

namespace corvd::guard {

namespace {
constexpr auto kEvictEvery = std::chrono::seconds(60);
constexpr auto kIdleLimit = std::chrono::minutes(10);
}  // namespace

RateLimiter::RateLimiter(int64_t reqPerMin, int64_t burst, std::function<Clock::time_point()> now)
    : now_(now ? std::move(now) : [] { return Clock::now(); }),
      rate_(static_cast<double>(reqPerMin > 0 ? reqPerMin : 60) / 60.0),
      burst_(static_cast<double>(burst > 0 ? burst : 10)) {
  evictor_ = std::thread([this] { evictLoop(); });
}

RateLimiter::~RateLimiter() {
  Stop();
  if (evictor_.joinable()) evictor_.join();
}

bool RateLimiter::Allow(std::string_view key) {
  auto now = now_();
  std::lock_guard lock(mu_);
  auto it = buckets_.find(std::string(key));
  if (it == buckets_.end()) it = buckets_.emplace(std::string(key), Bucket{burst_, now}).first;
  Bucket& b = it->second;
  double elapsed = std::chrono::duration<double>(now - b.lastSeen).count();
  b.lastSeen = now;
  // At 1 token a second, a key left with 0.25 and seen 0.5 s later holds 0.75 and is refused, but
  // keeps the 0.75.
  b.tokens = std::min(burst_, b.tokens + elapsed * rate_);
  if (b.tokens < 1) return false;
  b.tokens -= 1;
  return true;
}

void RateLimiter::Stop() {
  std::lock_guard lock(stopMu_);
  if (stopped_) return;
  stopped_ = true;
  stopCv_.notify_all();
}

void RateLimiter::EvictIdle() {
  auto cutoff = now_() - kIdleLimit;
  std::lock_guard lock(mu_);
  std::erase_if(buckets_, [&](const auto& kv) { return kv.second.lastSeen < cutoff; });
}

std::size_t RateLimiter::Buckets() const {
  std::lock_guard lock(mu_);
  return buckets_.size();
}

void RateLimiter::evictLoop() {
  std::unique_lock lock(stopMu_);
  while (!stopped_) {
    if (stopCv_.wait_for(lock, kEvictEvery, [this] { return stopped_; })) break;
    // Released while evicting, so that Stop need not wait for the sweep.
    lock.unlock();
    EvictIdle();
    lock.lock();
  }
}

}  // namespace corvd::guard
