#include "cmd/corvd/daemon/vault.hpp"

#include "base/log.hpp"
#include "secrets/key_hold.hpp"
#include "secrets/keyfile.hpp"

namespace corvd::cmd {

base::Status VaultComponent::Start(const base::Context&) {
  // Held for the daemon's life, taken before the key is read: an import is refused while the
  // daemon keeps the key in memory, and one under way is waited for.
  auto hold = secrets::KeyHold::Share(keyPath_);
  if (hold)
    hold_ = std::move(*hold);
  else
    base::log::Printf("corvd: hold vault key (non-fatal): {}", hold.error().Message());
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
