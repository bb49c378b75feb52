#include "cmd/corvd/daemon/rest.hpp"

namespace corvd::cmd {

base::Status RestComponent::Start(const base::Context&) {
  auto [router, rest] = server::New(deps_());
  router_ = std::move(router);
  server_ = std::move(rest);
  return base::Ok();
}

void RestComponent::Stop(Deadline deadline) {
  if (!server_) return;
  WaitForBackgroundTasks(deadline);
}

void RestComponent::WaitForBackgroundTasks(Deadline deadline) {
  // Tasks still running at the deadline are cancelled and joined by the server's task group.
  (void)server_->WaitBackground(deadline);
}

}  // namespace corvd::cmd
