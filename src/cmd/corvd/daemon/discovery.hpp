#pragma once
// The server inventory and the start-up's discovery run: the AI clients' files read, the servers
// found saved, client and project files repaired; the discovered stdio servers are probed by
// Probe, which the daemon runs in the background once it listens.
#include <functional>
#include <memory>
#include <string>

#include "base/lifecycle.hpp"
#include "cmd/corvd/daemon/store.hpp"
#include "cmd/corvd/daemon/vault.hpp"
#include "cmd/corvd/startup_discovery.hpp"
#include "discovery/discovery.hpp"
#include "registry/registry.hpp"

namespace corvd::cmd {

class DiscoveryComponent : public base::Component {
 public:
  // executable: the running program ("" when unknown); port: the port asked for.
  DiscoveryComponent(base::Lifecycle& lifecycle, const StoreComponent& store, const VaultComponent& vault,
                     std::string executable, int port)
      : Component(lifecycle), store_(store), vault_(vault), executable_(std::move(executable)), port_(port) {}
  base::Status Start(const base::Context& ctx) override;
  void Stop(Deadline) override {}

  const std::shared_ptr<registry::Registry>& Inventory() const { return inventory_; }
  const discovery::DiscoveryResult& Result() const { return found_.result; }
  // Writes again what the start's discovery found (its writes failed on a locked store).
  void RepairAgain(const base::Context& ctx);
  // The start-up probes; blocks until each has answered or timed out. awaitSetUp waits for the
  // gateway's own start of a server before its probe starts it again.
  void Probe(const base::Context& ctx,
             const std::function<void(const base::Context&, const std::string&)>& awaitSetUp = {});

 private:
  const StoreComponent& store_;
  const VaultComponent& vault_;
  std::string executable_;
  int port_;
  std::shared_ptr<registry::Registry> inventory_;
  StartupDiscovery found_;
};

}  // namespace corvd::cmd
