#pragma once
// TaskGroup: work that outlives the request that started it (a probe after an install, the
// sync of project files after a change). Each task runs on a thread of its own under a
// context of its own, with its own time-out, derived from the group and never from a request:
// a client that hangs up does not cut a sync short. The owner waits for the tasks, bounded,
// before what they use goes away (the store); threads are always joined, never detached.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "base/context.hpp"

namespace corvd::base {

class TaskGroup {
 public:
  TaskGroup();
  // Refuses new tasks, cancels the running ones and joins every thread.
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Runs fn on a new thread with a fresh context that ends after timeout (none: only when
  // the group cancels it). False, and fn dropped, once Wait has been called.
  bool Go(std::optional<std::chrono::nanoseconds> timeout, std::function<void(const Context&)> fn);
  // A short task that needs no context of its own (a store write after a decision).
  bool Go(std::function<void()> fn) {
    return Go(std::nullopt, [fn = std::move(fn)](const Context&) { fn(); });
  }

  // Refuses new tasks and waits until every task has ended or deadline has passed. True when
  // none is left; otherwise the tasks still running have their contexts cancelled, so they
  // wind down, and the destructor joins them.
  bool Wait(Context::Clock::time_point deadline);
  bool Wait(std::chrono::milliseconds limit) { return Wait(Context::Clock::now() + limit); }

  // Tasks started and not yet ended.
  std::size_t Running() const;

 private:
  struct Task {
    std::thread thread;
    bool done = false;
  };
  void run(std::list<Task>::iterator self, std::optional<std::chrono::nanoseconds> timeout,
           const std::function<void(const Context&)>& fn);
  // Takes the threads of ended tasks out of the list (to join outside the lock).
  std::list<Task> takeDone();

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::list<Task> tasks_;
  std::size_t running_ = 0;
  bool closed_ = false;
  Context root_;
  CancelFunc cancel_;
};

}  // namespace corvd::base
