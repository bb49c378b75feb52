// The diagnostics report: a fixed series of health checks over the daemon's state, read by the
// settings page, the doctor command and the control plane; and the dismissal of servers from
// the connectivity check.
#include <fmt/format.h>

#include "base/strings.hpp"
#include "db/queries_security.hpp"
#include "db/queries_servers.hpp"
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

struct DiagnosticCheck {
  std::string name;
  std::string status;
  std::string message;
  std::optional<std::string> fix;
  std::optional<std::vector<std::string>> server_ids;
};
BOOST_DESCRIBE_STRUCT(DiagnosticCheck, (), (name, status, message, fix, server_ids))

struct DismissRequest {
  std::string server_id;
};
BOOST_DESCRIBE_STRUCT(DismissRequest, (), (server_id))

DiagnosticCheck Check(std::string name, std::string status, std::string message, std::string fix = {}) {
  DiagnosticCheck c{std::move(name), std::move(status), std::move(message), std::nullopt, std::nullopt};
  if (!fix.empty()) c.fix = std::move(fix);
  return c;
}

DiagnosticCheck GatewayRunning(const Ctx& c) {
  const std::string& addr = c.server.cfg().Addr;
  const auto colon = addr.rfind(':');
  const std::string port = colon == std::string::npos ? addr : addr.substr(colon + 1);
  return Check("gateway_running", "pass", fmt::format("v{} on :{}", c.server.cfg().Version, port));
}

DiagnosticCheck ServerConnectivity(const Ctx& c, db::DB* database) {
  std::vector<std::string> ids;
  if (database) {
    const auto dismissed = ReadIDSet(database->Read(), c.Context(), kDismissedServers);
    for (auto& id : db::ServerQueries(database->Read()).ListNeverConnectedServerIDs(c.Context()))
      if (!dismissed.contains(id)) ids.push_back(std::move(id));
  }
  if (ids.empty()) return Check("server_connectivity", "pass", "All servers have connected at least once");
  DiagnosticCheck check = Check("server_connectivity", "warn",
                                fmt::format("{} server(s) have never connected \u2014 check their config", ids.size()),
                                "Open the MCP page to review server configuration");
  check.server_ids = std::move(ids);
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

void MissingSecretChecks(const Ctx& c, std::vector<DiagnosticCheck>& out) {
  secrets::SecretStore* store = c.server.Secrets();
  registry::Registry* inventory = c.server.Inventory();
  if (!store || !inventory) return;
  auto servers = inventory->ListServersRaw(c.Context());
  if (!servers) return;
  for (const auto& s : *servers) {
    auto env = EnvOf(s.env);
    if (!env || env->empty()) continue;
    auto missing = store->ValidateEnvMaps(c.Context(), {*env});
    if (!missing || missing->empty()) continue;
    out.push_back(Check("missing_secret", "warn",
                        s.name + " references missing vault secret(s): " + base::Join(*missing, "; "),
                        "Add the missing secrets in the Vault page"));
  }
}

Result<Reply> handleGetDiagnostics(const Ctx& c, NoBody) {
  db::DB* database = c.server.Database();
  std::vector<DiagnosticCheck> checks;
  checks.push_back(GatewayRunning(c));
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
