#include "cmd/corvd/daemon/vault.hpp"

#include "base/log.hpp"
#include "secrets/keyfile.hpp"

namespace corvd::cmd {

base::Status VaultComponent::Start(const base::Context&) {
  auto key = secrets::LoadOrDeriveKey(keyPath_);
  if (!key) {
    base::log::Printf("corvd: init vault key (non-fatal): {}", key.error().Message());
    return base::Ok();
  }
  secretStore_ = std::make_unique<secrets::SecretStore>(store_.DB().Write(), *key);
  secrets::Wipe(*key);
  base::log::Printf("corvd: vault initialized ({})", keyPath_);
  return base::Ok();
}

}  // namespace corvd::cmd
