/*
 * Starts registered components in order and unwinds them in reverse, with entered_ as the boundary
 * both directions share. A Task runs its function on its own thread and is ended by cancelling its
 * context.
 */
#include "base/lifecycle.hpp"

namespace corvd::base {

Component::Component(Lifecycle& lifecycle) {
  lifecycle.Add(this);
}

Status Lifecycle::Start(const Context& ctx) {
  while (entered_ < components_.size()) {
    // Counted before the call, so a component whose Start fails is stopped too.
    Component* c = components_[entered_++];
    if (auto st = c->Start(ctx); !st) return st;
  }
  return Ok();
}

void Lifecycle::Stop(Component::Deadline deadline) {
  if (stopped_) return;
  stopped_ = true;
  while (entered_ > 0) components_[--entered_]->Stop(deadline);
}

Status Task::Start(const Context& ctx) {
  auto [taskCtx, cancel] = WithCancel(ctx);
  cancel_ = cancel;
  thread_ = std::jthread([this, taskCtx = taskCtx] {
    fn_(taskCtx);
    std::lock_guard lk(mu_);
    finished_ = true;
  });
  return Ok();
}

void Task::Stop(Deadline) {
  cancel_();
  // Already joined when the destructor repeats an earlier Stop.
  if (thread_.joinable()) thread_.join();
}

bool Task::Finished() const {
  std::lock_guard lk(mu_);
  return finished_;
}

}  // namespace corvd::base
