#pragma once
// The vault: the master key from its key file and the secret store over the write pool. Optional:
// without a key there is no secret store, and every user accepts its absence.
#include <memory>
#include <string>

#include "base/lifecycle.hpp"
#include "cmd/corvd/daemon/store.hpp"
#include "secrets/key_hold.hpp"
#include "secrets/store.hpp"

namespace corvd::cmd {

class VaultComponent : public base::Component {
 public:
  VaultComponent(base::Lifecycle& lifecycle, const StoreComponent& store, std::string keyPath)
      : Component(lifecycle), store_(store), keyPath_(std::move(keyPath)) {}
  base::Status Start(const base::Context& ctx) override;
  void Stop(Deadline) override {}

  // Null without a vault key.
  secrets::SecretStore* SecretStore() const { return secretStore_.get(); }

 private:
  const StoreComponent& store_;
  std::string keyPath_;
  secrets::KeyHold hold_;
  std::unique_ptr<secrets::SecretStore> secretStore_;
};

}  // namespace corvd::cmd
