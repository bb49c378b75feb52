#include "http/reply_waits.hpp"

#include <algorithm>

#include "base/log.hpp"
#include "http/fd_stream.hpp"
#include "http/reply_hold.hpp"

namespace corvd::http {

namespace detail {

namespace {

const int kAccountKey = 0;
// How long a handler's charge waits for the room its cut-off neighbours leave.
constexpr auto kChargeWait = std::chrono::seconds(5);

}  // namespace

ReplyWaits::ReplyWaits(std::size_t budget, std::size_t minBytesPerSecond, std::chrono::milliseconds grace)
    : budget_(budget), minRate_(minBytesPerSecond), grace_(grace) {}

std::optional<ReplyWaits::Clock::time_point> ReplyWaits::PaceDeadline(const WritePace& pace,
                                                                      Clock::time_point since) const {
  if (minRate_ == 0) return std::nullopt;
  // What the client took so far buys it time at the least pace, past the grace.
  auto allowed = std::chrono::duration_cast<Clock::duration>(grace_) +
                 std::chrono::duration_cast<Clock::duration>(std::chrono::milliseconds(pace.taken * 1000 / minRate_));
  return since + std::max<Clock::duration>(allowed - pace.waited, Clock::duration::zero());
}

void ReplyWaits::set(Map::iterator it, std::size_t pending, std::size_t charged) {
  Waiting& w = it->second;
  total_ -= std::max(w.pending, w.charged);
  w.pending = pending;
  w.charged = charged;
  total_ += std::max(pending, charged);
  if (pending == 0 && charged == 0) waiting_.erase(it);
  room_.notify_all();
}

void ReplyWaits::Hold(FdStream& s, std::size_t pending, Clock::time_point since) {
  if (budget_ == 0) return;
  std::lock_guard lk(mu_);
  auto it = waiting_.find(&s);
  if (it == waiting_.end()) {
    if (pending == 0) return;
    it = waiting_.emplace(&s, Waiting{}).first;
  }
  it->second.since = since;
  set(it, pending, it->second.charged);
  if (total_ > budget_) trim(0);
}

base::Status ReplyWaits::Charge(FdStream& s, std::size_t n, const base::Context& ctx) {
  if (budget_ == 0 || n == 0) return {};
  std::unique_lock lk(mu_);
  auto counted = [&] {
    auto it = waiting_.find(&s);
    return it == waiting_.end() ? std::size_t{0} : std::max(it->second.pending, it->second.charged);
  };
  auto charged = [&] {
    auto it = waiting_.find(&s);
    return it == waiting_.end() ? std::size_t{0} : it->second.charged;
  };
  // What the charge adds to the total: this connection counts the larger of its two.
  auto more = [&] { return charged() + n > counted() ? charged() + n - counted() : std::size_t{0}; };
  if (total_ + more() > budget_) {
    trim(more());
    const auto until = Clock::now() + kChargeWait;
    while (total_ + more() > budget_) {
      if (ctx.Done() || Clock::now() >= until)
        return base::Fail("http: replies held for their clients fill the server's budget; try again later",
                          base::ErrorKind::Unavailable);
      room_.wait_for(lk, std::chrono::milliseconds(100));
    }
  }
  auto it = waiting_.find(&s);
  if (it == waiting_.end()) it = waiting_.emplace(&s, Waiting{.since = Clock::now()}).first;
  set(it, it->second.pending, it->second.charged + n);
  return {};
}

void ReplyWaits::EndCharge(FdStream& s) {
  if (budget_ == 0) return;
  std::lock_guard lk(mu_);
  if (auto it = waiting_.find(&s); it != waiting_.end()) set(it, it->second.pending, 0);
}

void ReplyWaits::trim(std::size_t more) {
  // Only replies that wait for their clients are cut off (the others are handlers at work), the
  // one whose client has gone longest without taking any of it first. What a cut-off reply's
  // handler holds still counts until it has let it go.
  std::size_t cut = 0, toCome = 0;
  for (;;) {
    Map::iterator stalest = waiting_.end();
    for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
      if (it->second.pending == 0) continue;
      if (stalest == waiting_.end() || it->second.since < stalest->second.since) stalest = it;
    }
    if (stalest == waiting_.end() || total_ + more <= budget_ + toCome) break;
    // Its writer sees the connection fail and lets the reply go (and its handler what it holds).
    stalest->first->Shutdown();
    toCome += stalest->second.charged;
    set(stalest, 0, stalest->second.charged);
    ++cut;
  }
  if (cut != 0)
    base::log::Debugf("http: replies held for their clients past the budget of {} bytes: {} cut off", budget_, cut);
}

std::size_t ReplyWaits::Held() const {
  std::lock_guard lk(mu_);
  return total_;
}

base::Status ReplyAccount::Charge(std::size_t n, const base::Context& ctx) {
  std::lock_guard lk(mu_);
  if (!open_) return {};
  return waits_->Charge(*stream_, n, ctx);
}

void ReplyAccount::Close() {
  std::lock_guard lk(mu_);
  if (!open_) return;
  open_ = false;
  waits_->EndCharge(*stream_);
}

base::Context WithReplyAccount(const base::Context& ctx, std::shared_ptr<ReplyAccount> account) {
  return ctx.WithValue(&kAccountKey, std::move(account));
}

}  // namespace detail

base::Status HoldReplyBytes(const base::Context& ctx, std::size_t bytes) {
  const auto* account = ctx.Value<std::shared_ptr<detail::ReplyAccount>>(&detail::kAccountKey);
  if (!account || !*account) return {};
  return (*account)->Charge(bytes, ctx);
}

}  // namespace corvd::http
