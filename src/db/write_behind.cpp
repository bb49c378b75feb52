#include "db/write_behind.hpp"

#include "db/pool.hpp"
#include "db/takes_writes.hpp"

namespace corvd::db {

WriteBehind::WriteBehind(Pool& write, Logger logger, std::chrono::milliseconds retryEvery)
    : pool_(write), logger_(std::move(logger)), retryEvery_(retryEvery) {
  if (!logger_) logger_ = [](std::string_view) {};
}

WriteBehind::~WriteBehind() {
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
}

void WriteBehind::Put(std::string key, Write write) {
  {
    std::lock_guard lk(mu_);
    bool replaced = false;
    if (!key.empty()) {
      for (auto& it : items_) {
        if (it.key == key) {
          it.write = std::move(write);
          it.seq = ++seq_;
          replaced = true;
          break;
        }
      }
    }
    if (!replaced) items_.push_back(Item{std::move(key), std::move(write), ++seq_});
  }
  cv_.notify_one();
}

std::size_t WriteBehind::Waiting() const {
  std::lock_guard lk(mu_);
  return items_.size();
}

bool WriteBehind::Flush(const base::Context& ctx) {
  std::lock_guard wl(writeMu_);
  {
    std::lock_guard lk(mu_);
    if (items_.empty()) return true;
  }
  if (!TakesWritesNow(ctx, pool_)) return false;
  for (;;) {
    Item item;
    {
      std::lock_guard lk(mu_);
      if (items_.empty()) return true;
      item = items_.front();
    }
    auto st = item.write(ctx, pool_);
    if (!st && !st.error().Is(base::ErrorKind::InvalidArgument) && !st.error().Is(base::ErrorKind::NotFound)) {
      // The store refused (a lock, a full disk): it stays first in line and is tried again.
      if (st.error().Message() != lastFailure_) {
        lastFailure_ = st.error().Message();
        logger_("db: a write waits for the store: " + lastFailure_);
      }
      return false;
    }
    // A write the store can never take is given up, not tried for ever.
    if (!st) logger_("db: write given up: " + st.error().Message());
    std::lock_guard lk(mu_);
    // Taken off only when it is still the one written: a put meanwhile under the same key
    // replaced it, and that one is written next.
    if (!items_.empty() && items_.front().seq == item.seq) items_.pop_front();
  }
}

void WriteBehind::Start(const base::Context& ctx) {
  if (thread_.joinable()) return;
  thread_ = std::jthread([this, ctx](std::stop_token stop) { run(stop, ctx); });
}

void WriteBehind::run(std::stop_token stop, base::Context ctx) {
  while (!stop.stop_requested() && !ctx.Done()) {
    {
      std::unique_lock lk(mu_);
      cv_.wait_for(lk, stop, std::chrono::milliseconds(250), [&] { return !items_.empty(); });
    }
    if (stop.stop_requested() || ctx.Done()) break;
    if (Flush(base::Context::Background())) continue;
    // Refused: wait before asking again, unless stopped.
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, stop, retryEvery_, [] { return false; });
  }
}

void WriteBehind::Stop(std::chrono::steady_clock::time_point deadline) {
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
  auto [ctx, cancel] = base::WithDeadline(base::Context::Background(), deadline);
  if (!Flush(ctx)) logger_("db: writes left unwritten at stop: " + std::to_string(Waiting()));
  cancel();
}

}  // namespace corvd::db
