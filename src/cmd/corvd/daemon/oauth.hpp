#pragma once
// The OAuth manager of upstream servers: its token store seals tokens with the vault, so it
// exists only with a secret store. Stopping cancels the sign-ins still waiting for their
// browser callback.
#include <memory>

#include "base/lifecycle.hpp"
#include "cmd/corvd/daemon/store.hpp"
#include "cmd/corvd/daemon/vault.hpp"
#include "oauth/manager.hpp"
#include "oauth/store.hpp"

namespace corvd::cmd {

class OAuthComponent : public base::Component {
 public:
  OAuthComponent(base::Lifecycle& lifecycle, const StoreComponent& store, const VaultComponent& vault)
      : Component(lifecycle), store_(store), vault_(vault) {}
  base::Status Start(const base::Context& ctx) override;
  void Stop(Deadline) override { CancelSignIns(); }

  // Cancels every authorization flow still waiting; safe to call more than once.
  void CancelSignIns();
  // Null without a secret store.
  oauth::OAuthManager* Manager() const { return manager_.get(); }

 private:
  const StoreComponent& store_;
  const VaultComponent& vault_;
  std::unique_ptr<oauth::OAuthStore> tokens_;
  std::unique_ptr<oauth::OAuthManager> manager_;  // after tokens_: it goes first
};

}  // namespace corvd::cmd
