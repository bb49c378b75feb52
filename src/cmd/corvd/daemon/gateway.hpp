#pragma once
// The gateway: built in one step from the engines, the store, the hub, the gate identity key and
// what it shares with the REST handlers, with the control plane beside it; then started (every
// upstream set up in the background, its own tasks running until it goes). Ending its sessions
// closes every upstream connection; the daemon does that before the HTTP server drains, since those sessions hold
// requests open.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/lifecycle.hpp"
#include "cmd/corvd/daemon/activity.hpp"
#include "cmd/corvd/daemon/audit.hpp"
#include "cmd/corvd/daemon/intercept.hpp"
#include "cmd/corvd/daemon/oauth.hpp"
#include "cmd/corvd/daemon/policy.hpp"
#include "cmd/corvd/daemon/store.hpp"
#include "cmd/corvd/daemon/vault.hpp"
#include "gateway/gateway.hpp"
#include "identity/cgp_keys.hpp"

namespace corvd::cmd {

class GatewayComponent : public base::Component {
 public:
  struct Uses {
    const StoreComponent& store;
    const PolicyComponent& policy;
    const AuditComponent& audit;
    const VaultComponent& vault;
    const OAuthComponent& oauth;
    const InterceptComponent& intercept;
    const ActivityComponent& activity;
    // Shared with the REST handlers, which write them (see gateway::Dependencies).
    std::shared_ptr<gateway::ExecSessionRegistry> execSessions;
    std::shared_ptr<gateway::IntegrityStore> integrity;
    std::shared_ptr<gateway::SettingsChanged> settingsChanged;
  };
  struct Options {
    std::string dataDir;  // holds the per-server logs and the gate identity key
    int port = 0;         // the port asked for; the bound one is set once known
    std::string version;
    // The upstream configurations to start with (called at Start).
    std::function<std::vector<gateway::ServerConfig>()> configs;
  };

  GatewayComponent(base::Lifecycle& lifecycle, Uses uses, Options options)
      : Component(lifecycle), uses_(std::move(uses)), options_(std::move(options)) {}
  base::Status Start(const base::Context& ctx) override;
  void Stop(Deadline deadline) override { EndSessions(deadline); }

  // Closes every session's upstream connection, once.
  void EndSessions(Deadline deadline);
  gateway::Gateway* Get() const { return gateway_.get(); }
  // The gate identity key; null when it could not be opened.
  identity::CGPKeyStore* KeyStore() const { return cgpKeys_.get(); }
  // The control plane's MCP handler, mounted with the gateway's routes.
  const http::Handler& ControlPlane() const { return controlPlane_; }

 private:
  Uses uses_;
  Options options_;
  std::unique_ptr<identity::CGPKeyStore> cgpKeys_;  // outlives the gateway, which signs with it
  std::unique_ptr<gateway::Gateway> gateway_;
  http::Handler controlPlane_;
  bool ended_ = false;
};

}  // namespace corvd::cmd
