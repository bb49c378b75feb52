/*
 * Runs each task on a detached thread and counts it in a shared state, which Wait closes and then
 * watches until the count is zero.
 */
#include "gateway/background_tasks.hpp"

#include <thread>

namespace corvd::gateway {

void TaskGroup::Go(std::function<void()> fn) {
  {
    std::lock_guard lk(state_->mu);
    // Wait closes under this same lock, so no task slips in after it.
    if (state_->closed) return;
    ++state_->running;
  }
  std::thread([state = state_, fn = std::move(fn)] {
    fn();
    std::lock_guard lk(state->mu);
    --state->running;
    state->cv.notify_all();
  }).detach();
}

bool TaskGroup::Wait(std::chrono::milliseconds limit) {
  std::unique_lock lk(state_->mu);
  state_->closed = true;
  return state_->cv.wait_for(lk, limit, [this] { return state_->running == 0; });
}

int TaskGroup::Running() const {
  std::lock_guard lk(state_->mu);
  return state_->running;
}

}  // namespace corvd::gateway
