// The diagnostics report: a fixed series of health checks over the daemon's state, read by the
// settings page, the doctor command and the control plane; and the dismissal of servers from
// the connectivity check.
#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "base/strings.hpp"
#include "db/queries_credential_bindings.hpp"
#include "db/queries_security.hpp"
#include "db/queries_servers.hpp"
#include "db/store_check.hpp"
#include "oauth/manager.hpp"
#include "registry/registry.hpp"
#include "secrets/store.hpp"
#include "server/api/attention_helpers.hpp"
#include "server/api/groups.hpp"
#include "server/api/oversight_common.hpp"
#include "server/server.hpp"
#include "server/vault_refs.hpp"

namespace corvd::server {

namespace {

constexpr std::string_view kDismissedServers = "diagnostics.dismissed_server_ids";

struct NamedServer {
  std::string id;
  std::string name;
  // False for a server nothing has tried yet (no set-up, no probe): it is not known to fail,
  // so its configuration is not to blame.
  bool checked = true;
};
BOOST_DESCRIBE_STRUCT(NamedServer, (), (id, name, checked))

struct DiagnosticCheck {
  std::string name;
  std::string status;
  std::string message;
  std::optional<std::string> fix;
  std::optional<std::vector<std::string>> server_ids;
  // The same servers with their names, for a reader who does not know the ids.
  std::optional<std::vector<NamedServer>> servers;
};
BOOST_DESCRIBE_STRUCT(DiagnosticCheck, (), (name, status, message, fix, server_ids, servers))

struct DismissRequest {
  std::string server_id;
};
BOOST_DESCRIBE_STRUCT(DismissRequest, (), (server_id))

DiagnosticCheck Check(std::string name, std::string status, std::string message, std::string fix = {}) {
  DiagnosticCheck c{std::move(name), std::move(status), std::move(message), std::nullopt, std::nullopt, std::nullopt};
  if (!fix.empty()) c.fix = std::move(fix);
  return c;
}

DiagnosticCheck GatewayRunning(const Ctx& c) {
  const std::string& addr = c.server.cfg().Addr;
  const auto colon = addr.rfind(':');
  const std::string port = colon == std::string::npos ? addr : addr.substr(colon + 1);
  return Check("gateway_running", "pass", fmt::format("v{} on :{}", c.server.cfg().Version, port));
}

// Damage found in the store's file stops its writes; the way out is to move it aside.
void StoreDamageCheck(db::DB* database, std::vector<DiagnosticCheck>& out) {
  if (!database || !database->Health().Damaged()) return;
  out.push_back(Check("store", "fail",
                      "The store " + database->Path() + " is damaged (" + database->Health().Damage() +
                          "); nothing more is written to it, reads go on",
                      "Stop corvd, move the store aside (keep the copy to recover from): " +
                          db::MoveStoreAsideCommand(database->Path()) + " ; then run: corvd serve"));
}

// Servers that never connected. One that was tried and failed points at its configuration;
// one nothing has tried yet (an HTTP server its clients reach directly is not probed at start)
// is only "not checked yet".
DiagnosticCheck ServerConnectivity(const Ctx& c, db::DB* database) {
  std::vector<std::string> ids;
  std::set<std::string> unchecked;
  if (database) {
    const auto dismissed = ReadIDSet(database->Read(), c.Context(), kDismissedServers);
    for (auto& id : db::ServerQueries(database->Read()).ListNeverConnectedServerIDs(c.Context()))
      if (!dismissed.contains(id)) ids.push_back(std::move(id));
    for (auto& id : db::ServerQueries(database->Read()).ListUncheckedServerIDs(c.Context()))
      unchecked.insert(std::move(id));
  }
  if (ids.empty()) return Check("server_connectivity", "pass", "All servers have connected at least once");
  const std::size_t fresh = static_cast<std::size_t>(
      std::count_if(ids.begin(), ids.end(), [&](const auto& id) { return unchecked.contains(id); }));
  const std::size_t failed = ids.size() - fresh;
  std::string message;
  if (failed > 0) message = fmt::format("{} server(s) have never connected \u2014 check their config", failed);
  if (fresh > 0)
    message +=
        failed > 0 ? fmt::format("; {} not checked yet", fresh) : fmt::format("{} server(s) not checked yet", fresh);
  DiagnosticCheck check =
      Check("server_connectivity", "warn", std::move(message),
            failed > 0 ? "Open the MCP page to review server configuration" : "Open the MCP page and probe them");
  std::vector<NamedServer> named;
  for (const auto& id : ids) {
    auto row = db::ServerQueries(database->Read()).GetServer(c.Context(), id);
    named.push_back({id, row ? row->name : id, !unchecked.contains(id)});
  }
  check.server_ids = std::move(ids);
  check.servers = std::move(named);
  return check;
}

void OAuthChecks(const Ctx& c, std::vector<DiagnosticCheck>& out) {
  oauth::OAuthManager* manager = c.server.OAuth();
  if (!manager) return;
  auto tokens = manager->ListTokens(c.Context());
  if (!tokens) return;
  for (const auto& t : *tokens) {
    const std::string colour = oauthTokenColor(manager, t.ServerID, t.ExpiresAt);
    if (colour == "green") continue;
    const bool red = colour == "red";
    out.push_back(Check("oauth_token", red ? "fail" : "warn",
                        t.ServerName + (red ? " OAuth token has expired" : " OAuth token expires soon"),
                        "Re-authorize: open the Vault page and re-connect " + t.ServerName));
  }
}

// The names of the secrets a server's stored launch data refers to, wherever a reference can
// stand (secrets::FindRef): the environment, arguments and headers it runs with, the ones a
// protected server was taken from (which the gateway starts it from) and its credential
// bindings. In the order found, each once.
std::vector<std::string> StoredRefNames(const Ctx& c, const db::Server& s) {
  std::vector<std::string> names = LaunchSecretNames(s, true);
  if (db::DB* database = c.server.Database())
    if (auto bindings =
            db::CredentialBindingQueries(database->Read()).ListCredentialBindingsByServer(c.Context(), s.id);
        bindings && *bindings)
      for (const auto& b : **bindings)
        if (auto spot = secrets::FindRef(secrets::RefPlace::Value, b.secret_ref);
            spot && std::find(names.begin(), names.end(), spot->name) == names.end())
          names.push_back(spot->name);
  return names;
}

// The same text a start of the server fails with, for each secret it lacks.
void MissingSecretChecks(const Ctx& c, std::vector<DiagnosticCheck>& out) {
  secrets::SecretStore* store = c.server.Secrets();
  registry::Registry* inventory = c.server.Inventory();
  if (!store || !inventory) return;
  auto servers = inventory->ListServersRaw(c.Context());
  if (!servers) return;
  for (const auto& s : *servers) {
    std::vector<std::string> missing;
    for (const auto& name : StoredRefNames(c, s)) {
      auto secret = store->Get(c.Context(), name);
      if (!secret && secret.error().Kind() == base::ErrorKind::NotFound) missing.push_back(base::Quote(name));
    }
    if (missing.empty()) continue;
    // The advice once, in the fix, naming what to store where the Vaults page lists it.
    out.push_back(Check("missing_secret", "warn",
                        s.name + " references missing vault secret(s): " + base::Join(missing, ", "),
                        "Add " + base::Join(missing, ", ") +
                            " under New secret on the dashboard's Vaults page (listed there under Alerts) or in "
                            "the TUI's Vault tab (corvd tui)"));
  }
}

Result<Reply> handleGetDiagnostics(const Ctx& c, NoBody) {
  db::DB* database = c.server.Database();
  std::vector<DiagnosticCheck> checks;
  checks.push_back(GatewayRunning(c));
  StoreDamageCheck(database, checks);
  checks.push_back(ServerConnectivity(c, database));
  OAuthChecks(c, checks);
  MissingSecretChecks(c, checks);

  const int64_t pending = database ? db::SecurityStatsQueries(database->Read()).CountPendingIntegrity(c.Context()) : 0;
  if (pending > 0)
    checks.push_back(Check("tool_integrity", "warn", fmt::format("{} tool integrity approval(s) pending", pending),
                           "Review in Approvals page or run: corvd approve --all"));
  else
    checks.push_back(Check("tool_integrity", "pass", "No pending tool integrity approvals"));

  const int64_t bypass = database ? db::SecurityStatsQueries(database->Read()).CountBypassLast24h(c.Context()) : 0;
  if (bypass > 0)
    checks.push_back(Check("bypass_log", "warn",
                           fmt::format("{} tool call(s) ran in log-only mode in the last 24h", bypass),
                           "Review in Activity feed"));
  else
    checks.push_back(Check("bypass_log", "pass", "No log-only bypass activity"));
  return Reply::JSON(checks);
}

Result<Reply> handleDismissDiagnostic(const Ctx& c, const DismissRequest& body) {
  if (body.server_id.empty()) return std::unexpected(Plain(base::ErrorKind::InvalidArgument, "invalid request"));
  if (db::DB* database = c.server.Database()) AddToIDSet(*database, c.Context(), kDismissedServers, body.server_id);
  return Reply::Status(204);
}

}  // namespace

std::vector<Row> DiagnosticsRows() {
  return {
      {"GET", "/api/diagnostics", "handleGetDiagnostics", Typed(handleGetDiagnostics)},
      {"POST", "/api/diagnostics/dismiss", "handleDismissDiagnostic",
       Typed(handleDismissDiagnostic, Plain(base::ErrorKind::InvalidArgument, "invalid request"))},
  };
}

}  // namespace corvd::server
