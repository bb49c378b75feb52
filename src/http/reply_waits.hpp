#pragma once
// Replies held for their clients (internal to the package). A client that does not take its
// reply keeps what is left of it in memory, and while the handler writes, its thread; and a
// handler that reads a reply whole before it answers (the guard's tool calls) holds it all
// meanwhile. Each reply's writes are held to a least pace over the time they wait; and what the
// connections hold together (per connection the larger of what its handler holds and what waits
// to be written) to a budget: past it the waiting replies whose clients have gone longest without
// taking any of them are cut off (their connections shut) until the rest fit, and a handler that
// asks for more is refused when they do not.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "base/context.hpp"
#include "base/error.hpp"

namespace corvd::http::detail {

class FdStream;

// How one reply's writes have waited so far: the time spent with bytes waiting for the client,
// and what the client took in that time.
struct WritePace {
  std::chrono::steady_clock::duration waited{};
  std::size_t taken = 0;
};

class ReplyWaits {
 public:
  using Clock = std::chrono::steady_clock;
  // budget: bytes replies may hold together (0: none); minBytesPerSecond: the least pace of a
  // waiting reply once it has waited grace in all (0: none).
  ReplyWaits(std::size_t budget, std::size_t minBytesPerSecond, std::chrono::milliseconds grace);
  ReplyWaits(const ReplyWaits&) = delete;
  ReplyWaits& operator=(const ReplyWaits&) = delete;

  bool Active() const { return budget_ != 0 || minRate_ != 0; }
  bool Budgeted() const { return budget_ != 0; }
  // When a wait that began at since, with the reply's pace before it, has been too slow;
  // nullopt without a pace.
  std::optional<Clock::time_point> PaceDeadline(const WritePace& pace, Clock::time_point since) const;
  // s has pending bytes of a reply waiting for its client, which took none of them since
  // `since` (0: none wait any more). Over the budget, the stalest waiting replies (this one among
  // them) are cut off.
  void Hold(FdStream& s, std::size_t pending, Clock::time_point since);
  // The handler of s's request holds n more bytes for its reply. Over the budget, the stalest
  // waiting replies are cut off and their room waited for (while ctx lives, a few seconds at
  // most); fails (Unavailable) when it does not come.
  base::Status Charge(FdStream& s, std::size_t n, const base::Context& ctx);
  // The request of s has ended: its handler holds nothing more.
  void EndCharge(FdStream& s);
  // What the replies hold now.
  std::size_t Held() const;

 private:
  struct Waiting {
    std::size_t pending = 0;  // waiting to be written
    std::size_t charged = 0;  // held by the handler
    Clock::time_point since;  // when the client last took some of it
  };
  using Map = std::map<FdStream*, Waiting>;
  // Sets an entry's counts, keeping the total; drops it once it holds nothing (with mu_ held).
  void set(Map::iterator it, std::size_t pending, std::size_t charged);
  // Cuts off the stalest waiting replies until the rest (and `more`) fit (with mu_ held).
  void trim(std::size_t more);

  const std::size_t budget_;
  const std::size_t minRate_;
  const std::chrono::milliseconds grace_;
  mutable std::mutex mu_;
  std::condition_variable room_;
  Map waiting_;
  std::size_t total_ = 0;
};

// What a request's handler holds for its reply, counted against the server's budget through
// the request's context (HoldReplyBytes) from the request's start until Close at its end; later
// charges (a task that kept the context) count nothing.
class ReplyAccount {
 public:
  ReplyAccount(ReplyWaits& waits, FdStream& stream) : waits_(&waits), stream_(&stream) {}
  base::Status Charge(std::size_t n, const base::Context& ctx);
  void Close();

 private:
  std::mutex mu_;  // held while a charge runs, so that Close waits for it
  ReplyWaits* waits_;
  FdStream* stream_;
  bool open_ = true;
};
// The request's context with its account.
base::Context WithReplyAccount(const base::Context& ctx, std::shared_ptr<ReplyAccount> account);

}  // namespace corvd::http::detail
