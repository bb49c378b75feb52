#pragma once
// One token bucket per client key. Buckets start full, refill continuously at the rate, and a
// refused request takes nothing. An eviction task drops buckets idle for ten minutes so that
// memory follows the clients seen lately.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

namespace corvd::guard {

class RateLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  // reqPerMin <= 0 gives 60 per minute; burst <= 0 gives 10. Starts the eviction task.
  RateLimiter(int64_t reqPerMin, int64_t burst, std::function<Clock::time_point()> now = {});
  ~RateLimiter();
  RateLimiter(const RateLimiter&) = delete;
  RateLimiter& operator=(const RateLimiter&) = delete;

  // True when the request may pass; it then takes one token.
  bool Allow(std::string_view key);
  // Ends the eviction task at once; later calls do nothing.
  void Stop();

  double Rate() const { return rate_; }
  double Burst() const { return burst_; }
  // Drops buckets idle for longer than ten minutes (what each eviction tick does).
  void EvictIdle();
  std::size_t Buckets() const;

 private:
  struct Bucket {
    double tokens = 0;
    Clock::time_point lastSeen;
  };
  void evictLoop();

  std::function<Clock::time_point()> now_;
  double rate_;
  double burst_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Bucket> buckets_;

  std::mutex stopMu_;
  std::condition_variable stopCv_;
  bool stopped_ = false;
  std::thread evictor_;
};

}  // namespace corvd::guard
