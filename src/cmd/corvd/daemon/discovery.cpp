#include "cmd/corvd/daemon/discovery.hpp"

#include "cmd/corvd/startup_discovery.hpp"

namespace corvd::cmd {

base::Status DiscoveryComponent::Start(const base::Context& ctx) {
  inventory_ = std::make_shared<registry::Registry>(store_.DB(), vault_.SecretStore());
  result_ = discoverRepairAndProbe(ctx, store_.DB(), *inventory_, executable_, port_);
  return base::Ok();
}

}  // namespace corvd::cmd
