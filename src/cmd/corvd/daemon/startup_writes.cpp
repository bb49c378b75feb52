/*
 * When the store is locked at the start, Run and Later queue steps and Settle starts a thread that
 * drains the queue in order. Start sets locked_ before that thread exists, so it is read without
 * mu_, which guards only the queue. Steps must be queued before Settle: the thread ends once it
 * finds the queue empty, and a later step would stay there.
 */
#include "cmd/corvd/daemon/startup_writes.hpp"

#include <chrono>

#include "base/log.hpp"
#include "db/takes_writes.hpp"

namespace corvd::cmd {

base::Status StartupWrites::Start(const base::Context& ctx) {
  auto& write = store_.DB().Write();
  if (db::TakesWritesNow(ctx, write)) return base::Ok();
  locked_ = true;
  db::SetBusyWait(ctx, write, std::chrono::milliseconds(0));
  base::log::Line(
      "corvd: another process holds the store's write lock; the start goes on and its writes are done once the "
      "lock ends");
  return base::Ok();
}

void StartupWrites::Run(const base::Context& ctx, std::string name, Step step) {
  // On a locked store the step runs twice, so it must bear being repeated.
  step(ctx);
  if (!locked_) return;
  std::lock_guard lk(mu_);
  again_.emplace_back(std::move(name), std::move(step));
}

void StartupWrites::Later(std::string name, Step step) {
  if (!locked_) return;
  std::lock_guard lk(mu_);
  again_.emplace_back(std::move(name), std::move(step));
}

void StartupWrites::Settle(const base::Context& ctx) {
  if (!locked_) return;
  db::SetBusyWait(ctx, store_.DB().Write(), std::chrono::milliseconds(-1));
  thread_ = std::jthread([this](std::stop_token stop) { runAgain(stop); });
}

bool StartupWrites::Pending() const {
  std::lock_guard lk(mu_);
  return !again_.empty();
}

void StartupWrites::runAgain(std::stop_token stop) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Turns the thread's stop request into a cancelled context, which the wait below and the steps
  // both see.
  std::stop_callback onStop(stop, [cancel = cancel] { cancel(); });
  while (!ctx.Done() && !db::TakesWritesNow(ctx, store_.DB().Write()))
    (void)base::SleepFor(ctx, std::chrono::milliseconds(500));
  for (;;) {
    std::pair<std::string, Step> next;
    {
      std::lock_guard lk(mu_);
      if (again_.empty() || ctx.Done()) break;
      next = std::move(again_.front());
      again_.erase(again_.begin());
    }
    // Called without mu_, so Pending() does not block meanwhile; the step has already left the
    // queue and no longer counts as pending.
    next.second(ctx);
    base::log::Printf("corvd: start-up step done once the store took writes: {}", next.first);
  }
}

void StartupWrites::Stop(Deadline) {
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
}

}  // namespace corvd::cmd
