/*
 * Builds the interception engine over the store's write pool, so the store must be started first;
 * its stale sweep runs before Start returns.
 */
#include "cmd/corvd/daemon/intercept.hpp"

namespace corvd::cmd {

base::Status InterceptComponent::Start(const base::Context& ctx) {
  auto& writePool = store_.DB().Write();
  engine_ = std::make_shared<intercept::InterceptionEngine>(
      &writePool, intercept::ApprovalTimeoutFromSetting(ctx, store_.DB().Read()));
  engine_->SweepStaleOnStartup(ctx, writePool);
  return base::Ok();
}

}  // namespace corvd::cmd
