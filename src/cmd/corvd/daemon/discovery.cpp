/*
 * Builds the registry over the store's database and the vault's secrets, runs discovery once in
 * Start and keeps the findings, which the later repair and probe calls reuse.
 */
#include "cmd/corvd/daemon/discovery.hpp"

#include "cmd/corvd/startup_discovery.hpp"

namespace corvd::cmd {

base::Status DiscoveryComponent::Start(const base::Context& ctx) {
  inventory_ = std::make_shared<registry::Registry>(store_.DB(), vault_.SecretStore());
  found_ = discoverAndRepair(ctx, store_.DB(), *inventory_, executable_, port_, vault_.SecretStore());
  return base::Ok();
}

void DiscoveryComponent::RepairAgain(const base::Context& ctx) {
  if (inventory_) repairFound(ctx, store_.DB(), *inventory_, found_.result, port_);
}

// Call only after Start, which creates the registry dereferenced here.
void DiscoveryComponent::Probe(const base::Context& ctx,
                               const std::function<void(const base::Context&, const std::string&)>& awaitSetUp) {
  probeDiscovered(ctx, *inventory_, found_, awaitSetUp);
}

}  // namespace corvd::cmd
