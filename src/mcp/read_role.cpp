#include "mcp/read_role.hpp"

namespace corvd::mcp {

ReadRole::ReadRole(ReadOne readOne, base::Context channel)
    : readOne_(std::move(readOne)), channel_(std::move(channel)), freeSince_(std::chrono::steady_clock::now()) {}

ReadRole::~ReadRole() {
  Stop();
  if (!thread_.joinable()) return;
  // Destroyed on its own background reader: a thread cannot join itself, so it is let go. That
  // reader still uses this object when its read returns, so this is sound only as long as no
  // handler of that read destroys the transport that owns the role (closing it, with Stop, is
  // fine: the destructor then runs elsewhere and joins above).
  thread_.detach();
}

void ReadRole::Start() {
  thread_ = std::thread([this] { Background(); });
}

void ReadRole::Release(std::unique_lock<std::mutex>& lk, Step step) {
  reading_ = false;
  freeSince_ = std::chrono::steady_clock::now();
  if (step == Step::Ended) ended_ = true;
  // Callers that wait for the role or for a reply this read may have delivered. The
  // background reader is not woken: it looks again within kBackgroundAfter.
  if (waiting_ > 0 || ended_) {
    lk.unlock();
    cv_.notify_all();
    if (ended_) bgCv_.notify_all();
    lk.lock();
  }
}

void ReadRole::Await(const base::Context& ctx, const std::function<bool()>& done) {
  std::unique_lock lk(mu_);
  ++waiting_;
  base::DoneRegistration wakeOnDone;
  bool registered = false;
  while (!done() && !ctx.Done() && !ended_) {
    if (!reading_) {
      reading_ = true;
      lk.unlock();
      Step step = readOne_(ctx);
      lk.lock();
      Release(lk, step);
      continue;
    }
    if (yieldBackground_) {
      auto yield = std::move(*yieldBackground_);
      yieldBackground_.reset();
      lk.unlock();
      yield();
      lk.lock();
      continue;
    }
    if (!registered) {
      registered = true;
      lk.unlock();
      wakeOnDone = ctx.OnDone([this] {
        std::lock_guard g(mu_);
        cv_.notify_all();
      });
      lk.lock();
      continue;
    }
    cv_.wait(lk);
  }
  --waiting_;
  lk.unlock();
  wakeOnDone.Release();
}

void ReadRole::Background() {
  std::unique_lock lk(mu_);
  for (;;) {
    if (stop_ || ended_) return;
    const auto now = std::chrono::steady_clock::now();
    if (reading_ || waiting_ > 0 || now - freeSince_ < kBackgroundAfter) {
      bgCv_.wait_for(lk, reading_ || waiting_ > 0 ? kBackgroundAfter : kBackgroundAfter - (now - freeSince_));
      continue;
    }
    reading_ = true;
    auto [spell, yield] = base::WithCancel(channel_);
    yieldBackground_ = yield;
    lk.unlock();
    Step step = readOne_(spell);
    yield();
    lk.lock();
    yieldBackground_.reset();
    Release(lk, step);
    if (step == Step::Canceled && channel_.Done()) return;
  }
}

void ReadRole::Stop() {
  std::optional<base::CancelFunc> yield;
  {
    std::lock_guard lk(mu_);
    stop_ = true;
    yield.swap(yieldBackground_);
  }
  if (yield) (*yield)();
  cv_.notify_all();
  bgCv_.notify_all();
  // Called from the background reader itself (a handler of its read closing the transport) it
  // cannot be joined here: it leaves its loop once the read returns, and the destructor joins it.
  if (!thread_.joinable() || thread_.get_id() == std::this_thread::get_id()) return;
  thread_.join();
}

}  // namespace corvd::mcp
