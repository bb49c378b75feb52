#pragma once
// TaskGroup: short background tasks that nobody awaits one by one (a store write after a
// decision, a flag cleared at initialisation), each on a thread of its own that ends with it.
// Wait lets the owner's shutdown hold on until the running ones are done, so that none of them
// outlives what it uses (the store).
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

namespace corvd::gateway {

class TaskGroup {
 public:
  TaskGroup() = default;
  ~TaskGroup() { Wait(std::chrono::seconds(10)); }
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Runs fn on a new thread; after Close, fn is dropped.
  void Go(std::function<void()> fn);
  // Refuses new tasks and waits up to limit for the running ones; true when none is left.
  bool Wait(std::chrono::milliseconds limit);
  int Running() const;

 private:
  // Shared with the threads, so a task that outlasts a timed-out Wait still finds it.
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    int running = 0;
    bool closed = false;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace corvd::gateway
