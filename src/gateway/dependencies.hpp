#pragma once
// What the gateway is built from. Everything arrives here, once: the gateway has no setter for
// a dependency, so a reader sees from this type what may be absent and no caller can meet a
// half-built gateway.
#include <chrono>
#include <memory>
#include <string>

#include "base/optional_ref.hpp"
#include "gateway/config.hpp"
#include "gateway/setup_limits.hpp"
#include "team/team_org.hpp"

namespace corvd::audit {
class AuditEngine;
}
namespace corvd::db {
class DB;
class DBTX;
}  // namespace corvd::db
namespace corvd::identity {
class CGPKeyStore;
}
namespace corvd::intercept {
class InterceptionEngine;
}
namespace corvd::oauth {
class OAuthManager;
}
namespace corvd::policy {
class PolicyEngine;
class RulesetResolver;
}  // namespace corvd::policy
namespace corvd::secrets {
class SecretStore;
}

namespace corvd::optimizer {
class Optimizer;
}

namespace corvd::gateway {

class ExecSessionRegistry;
class IntegrityStore;
class SettingsChanged;

// The debounce delays of the project and client-file watchers.
struct WatchDelays {
  std::chrono::milliseconds project{100};
  std::chrono::milliseconds global{300};
};

struct Dependencies {
  // Decides every tool's mode; the one engine the gateway cannot run without.
  policy::PolicyEngine& policy;
  // Absent: no ruleset is resolved for a session (tests of the bare road).
  base::OptionalRef<policy::RulesetResolver> resolver = {};
  // Absent: audit rows are not written.
  base::OptionalRef<audit::AuditEngine> audit = {};
  // Absent (no vault key): vault references stay unresolved, no token manager seals tokens.
  base::OptionalRef<secrets::SecretStore> secrets = {};
  base::OptionalRef<oauth::OAuthManager> oauth = {};
  // Absent: held calls are denied at once.
  base::OptionalRef<intercept::InterceptionEngine> intercept = {};
  // Absent: approvals carry no signed token, remote upstreams get no gate identity.
  base::OptionalRef<identity::CGPKeyStore> cgpKeys = {};
  // Both pools. Absent: nothing is loaded from or kept in the store (tests of the bare road).
  base::OptionalRef<db::DB> database = {};
  // The write pool every write of the gateway runs on (the daemon: the database's); absent: the
  // gateway writes nothing and makes no capability token manager.
  base::OptionalRef<db::DBTX> dbWrite = {};

  // The gateway's plain lines; empty: the daemon's log.
  LineLogger logger = {};
  std::string version;
  // The activity hub; empty: messages are dropped.
  HubSink hub = {};
  // Where each server's own log goes; empty: no per-server logs.
  std::string logDir;
  // The token optimizer; null: the default one, every switch off.
  std::shared_ptr<optimizer::Optimizer> optimizer;
  // Shared with the REST handlers, which write them: the open exec sessions, the tools' review
  // statuses, and the signal that stored settings changed. Null: one of the gateway's own.
  std::shared_ptr<ExecSessionRegistry> execSessions;
  std::shared_ptr<IntegrityStore> integrity;
  std::shared_ptr<SettingsChanged> settingsChanged;
  // Where the daemon's membership of an organisation is read; empty: the store's membership rows.
  team::TeamMemberLookup teamMembers = {};
  // Whether the first shim session in a folder new to this run offers it for project detection.
  bool detectProjects = false;
  WatchDelays watchDelays = {};
  // How long one upstream's set-up may take, and the first back-off before a failed one is
  // tried again.
  std::chrono::nanoseconds setupTimeout = kSetupTimeout;
  std::chrono::nanoseconds setupRetryBackoff = kRetryBackoffFirst;
  // The port asked for (the bound one is set once known) and the log-only mode at start.
  int port = 0;
  bool logOnly = false;
};

}  // namespace corvd::gateway
