/*
 * Runs background tasks on threads of their own and makes sure that the threads are joined. Go
 * adds a list entry and starts run, which calls the task, marks the entry done and wakes Wait;
 * later calls of Go and Wait join what has finished. The mutex guards the list, the running count
 * and the closed flag, while joins happen outside it because run needs it to finish.
 */
#include "base/task_group.hpp"

#include <exception>

#include "base/log.hpp"

namespace corvd::base {

TaskGroup::TaskGroup() {
  auto [ctx, cancel] = WithCancel(Context::Background());
  root_ = std::move(ctx);
  cancel_ = std::move(cancel);
}

TaskGroup::~TaskGroup() {
  std::list<Task> all;
  {
    std::lock_guard lk(mu_);
    // Set before the list is emptied, so that no later Go can add a thread that nobody joins.
    closed_ = true;
  }
  // Comes before the joins, or a task that waits for its context to end could hold them up
  // forever.
  cancel_();
  {
    std::unique_lock lk(mu_);
    // A task removes nothing from the list, so every thread is still here to join.
    all.splice(all.end(), tasks_);
  }
  for (auto& t : all)
    if (t.thread.joinable()) t.thread.join();
}

std::list<TaskGroup::Task> TaskGroup::takeDone() {
  std::list<Task> done;
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    // Taken before the splice, which moves the entry into done, where its successor is no longer
    // one of tasks_.
    auto next = std::next(it);
    if (it->done) done.splice(done.end(), tasks_, it);
    it = next;
  }
  return done;
}

bool TaskGroup::Go(std::optional<std::chrono::nanoseconds> timeout, std::function<void(const Context&)> fn) {
  std::list<Task> finished;
  {
    std::lock_guard lk(mu_);
    if (closed_) return false;
    finished = takeDone();
    // List iterators stay valid while other entries come and go or are spliced, so the thread can
    // keep self until it ends.
    auto self = tasks_.emplace(tasks_.end());
    ++running_;
    // The thread is stored under the lock, before it can look at its own entry.
    self->thread = std::thread([this, self, timeout, fn = std::move(fn)] { run(self, timeout, fn); });
  }
  for (auto& t : finished) t.thread.join();
  return true;
}

void TaskGroup::run(std::list<Task>::iterator self, std::optional<std::chrono::nanoseconds> timeout,
                    const std::function<void(const Context&)>& fn) {
  {
    auto [ctx, cancel] = timeout ? WithTimeout(root_, *timeout) : WithCancel(root_);
    // An exception that left the thread's function would end the whole process.
    try {
      fn(ctx);
    } catch (const std::exception& e) {
      log::Printf("background task failed: {}", e.what());
    } catch (...) {
      log::Line("background task failed: unknown exception");
    }
    cancel();
  }
  std::lock_guard lk(mu_);
  // After this the thread has little left but to release the lock, so whoever joins it waits only
  // briefly.
  self->done = true;
  --running_;
  cv_.notify_all();
}

bool TaskGroup::Wait(Context::Clock::time_point deadline) {
  std::list<Task> finished;
  bool allDone = false;
  {
    std::unique_lock lk(mu_);
    closed_ = true;
    // Yields the state of the condition itself, so tasks that end just as the deadline passes
    // still count as done.
    allDone = cv_.wait_until(lk, deadline, [this] { return running_ == 0; });
    finished = takeDone();
  }
  for (auto& t : finished) t.thread.join();
  if (!allDone) cancel_();
  return allDone;
}

std::size_t TaskGroup::Running() const {
  std::lock_guard lk(mu_);
  return running_;
}

}  // namespace corvd::base
