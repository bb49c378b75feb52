/*
 * Creates the registry store over the daemon's database and, at the stop, halts its updater.
 */
#include "cmd/corvd/daemon/catalogue.hpp"

namespace corvd::cmd {

base::Status CatalogueComponent::Start(const base::Context&) {
  store_ptr_ = mcpregistry::NewRegistryStore(store_.DB(), mcpregistry::OptionsFromEnvironment());
  return base::Ok();
}

void CatalogueComponent::Stop(Deadline) {
  // Null until Start has run, so stopping before that does nothing.
  if (store_ptr_) store_ptr_->cdnUpdater().Stop();
}

}  // namespace corvd::cmd
