/*
 * Runs two threads: one takes batches from fs_ and hands their events to onEvent, the other waits
 * for debounced work to fall due. They meet in pending_, guarded by pendingMu_: Debounce fills it,
 * and timers moves due entries out to runs_. Events are read only once Start has been called.
 */
#include "gateway/folder_watch.hpp"

#include "base/log.hpp"

namespace corvd::gateway {

base::Result<std::unique_ptr<FolderWatch>> FolderWatch::Create(std::string logPrefix, std::chrono::milliseconds delay) {
  auto fs = platform::FsWatcher::Create();
  if (!fs) return std::unexpected(fs.error());
  return std::unique_ptr<FolderWatch>(new FolderWatch(std::move(*fs), std::move(logPrefix), delay));
}

FolderWatch::FolderWatch(std::unique_ptr<platform::FsWatcher> fs, std::string logPrefix,
                         std::chrono::milliseconds delay)
    : fs_(std::move(fs)), logPrefix_(std::move(logPrefix)), delay_(delay) {
  timerThread_ = std::jthread([this](std::stop_token stop) { timers(stop); });
}

// The loop thread is joined before the timer thread because onEvent may still call Debounce.
// Entries not yet due at that point are dropped, not run.
FolderWatch::~FolderWatch() {
  fs_->Close();
  if (loopThread_.joinable()) loopThread_.join();
  timerThread_.request_stop();
  if (timerThread_.joinable()) timerThread_.join();
  (void)runs_.Wait(std::chrono::seconds(5));
}

base::Status FolderWatch::Add(const std::string& dir) {
  return fs_->Add(dir);
}

void FolderWatch::Start(OnEvent onEvent) {
  if (loopThread_.joinable()) return;
  loopThread_ = std::jthread([this, onEvent = std::move(onEvent)] { loop(onEvent); });
}

void FolderWatch::loop(const OnEvent& onEvent) {
  for (;;) {
    platform::FsBatch batch = fs_->Next();
    if (batch.closed) return;
    if (!batch.error.empty()) base::log::Printf("{}: error: {}", logPrefix_, batch.error);
    for (const auto& ev : batch.events) onEvent(ev);
  }
}

void FolderWatch::Debounce(const std::string& key, std::function<void()> fn) {
  {
    std::lock_guard lk(pendingMu_);
    // Each touch moves the due time: with a delay of 200 ms, touches at 0 and 150 ms give one run
    // at 350 ms.
    pending_[key] = {std::chrono::steady_clock::now() + delay_, std::move(fn)};
  }
  pendingCv_.notify_all();
}

void FolderWatch::Hold(bool held) {
  {
    std::lock_guard lk(pendingMu_);
    held_ = held;
  }
  pendingCv_.notify_all();
}

void FolderWatch::timers(std::stop_token stop) {
  std::unique_lock lk(pendingMu_);
  while (!stop.stop_requested()) {
    if (pending_.empty() || held_) {
      pendingCv_.wait(lk, stop, [&] { return !pending_.empty() && !held_; });
      continue;
    }
    auto next = pending_.begin();
    for (auto it = pending_.begin(); it != pending_.end(); ++it)
      if (it->second.due < next->second.due) next = it;
    if (std::chrono::steady_clock::now() < next->second.due) {
      // Copied because the wait releases the lock, and Debounce may then overwrite this entry.
      auto due = next->second.due;
      // Woken early by a new touch or by stop; the loop looks again.
      pendingCv_.wait_until(lk, stop, due, [] { return false; });
      continue;
    }
    auto fn = std::move(next->second.fn);
    // Erased before the lock is released, so a touch during the run makes a fresh entry.
    pending_.erase(next);
    lk.unlock();
    runs_.Go(std::move(fn));
    lk.lock();
  }
}

}  // namespace corvd::gateway
