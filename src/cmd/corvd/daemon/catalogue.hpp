#pragma once
// The catalogue of installable servers: built (and, when empty, seeded from the embedded
// snapshot) before discovery runs; its updater is started once the REST server is up and
// stopped before the store closes.
#include <memory>

#include "base/lifecycle.hpp"
#include "cmd/corvd/daemon/store.hpp"
#include "mcpregistry/store.hpp"

namespace corvd::cmd {

class CatalogueComponent : public base::Component {
 public:
  CatalogueComponent(base::Lifecycle& lifecycle, const StoreComponent& store) : Component(lifecycle), store_(store) {}
  base::Status Start(const base::Context& ctx) override;
  void Stop(Deadline) override;

  mcpregistry::RegistryStore* Get() const { return store_ptr_.get(); }

 private:
  const StoreComponent& store_;
  std::unique_ptr<mcpregistry::RegistryStore> store_ptr_;
};

}  // namespace corvd::cmd
