// Registering a server by hand, with its plaintext credentials moved into the vault first.
#include "base/log.hpp"
#include "base/strings.hpp"
#include "base/uuid.hpp"
#include "db/queries_servers.hpp"
#include "registry/registry.hpp"
#include "scanner/scanner.hpp"
#include "scanner/vault_move.hpp"

namespace corvd::registry {

// Returns the launch data in a form that may be stored. Without a vault it can only scan, and
// accepts the input if nothing was found; with one, the credentials are moved and the rewritten
// arguments and environment come back. An error means the caller must not write the row.
base::Result<Registry::Launch> Registry::sanitizeServerCreds(const base::Context& ctx, const std::string& serverName,
                                                             const std::vector<std::string>& args,
                                                             const std::map<std::string, std::string>& env) {
  if (secretStore_ == nullptr) {
    scanner::ConfigScan scan = scanner::ScanConfig(serverName, args, env);
    // With no credentials found, a missing vault doesn't matter and the input passes through
    // unchanged.
    if (scan.extracted.empty()) return Launch{args, env};
    // Nowhere to store them: neither the plain values nor references to nothing are kept.
    base::log::Printf("registry: ERROR: server {} has {} plaintext credential(s) but vault is not initialized",
                      base::Quote(serverName), scan.extracted.size());
    return base::Fail(fmt::format("registry: server {} has {} plaintext credential(s) and no vault to store them",
                                  base::Quote(serverName), scan.extracted.size()),
                      base::ErrorKind::Unavailable);
  }
  auto moved = scanner::MoveCredentialsToVault(ctx, *secretStore_, serverName, args, env);
  if (!moved) {
    // The log and the returned error give the secret's name and the cause, not the credential's
    // value.
    base::log::Printf("registry: ERROR: failed to vault credential {} for server {}: {} — storing plaintext blocked",
                      base::Quote(moved.error().secretName), base::Quote(serverName), moved.error().cause.Message());
    return base::Fail(fmt::format("registry: vault credential {} of server {}: {}",
                                  base::Quote(moved.error().secretName), base::Quote(serverName),
                                  moved.error().cause.Message()));
  }
  for (const auto& m : moved->moved) {
    // The derived name was already taken by a different value, so the credential went in under
    // another name, and that is the one to look for in the vault.
    if (m.name != m.derived)
      base::log::Printf("registry: secret {} already holds another value — credential of server {} stored as {}",
                        base::Quote(m.derived), base::Quote(serverName), base::Quote(m.name));
    base::log::Printf("registry: credential extracted to vault for server {} (secret: {})", base::Quote(serverName),
                      base::Quote(m.name));
  }
  return Launch{std::move(moved->args), std::move(moved->env)};
}

// Checks the name, replaces credentials, encodes the launch data and inserts one row. Each step
// returns on failure, so the insert is reached only with sanitized data.
base::Status Registry::RegisterServer(const base::Context& ctx, const RegisterServerRequest& req) {
  if (req.name.empty()) return base::Fail("registry: server name is required", base::ErrorKind::InvalidArgument);
  std::string transport = req.transport.empty() ? "stdio" : req.transport;
  auto launch = sanitizeServerCreds(ctx, req.name, req.args, req.env);
  if (!launch) return std::unexpected(launch.error());
  // These names refer into launch, which therefore has to outlive their use. From here on they
  // replace req.args and req.env, which may still hold plain credentials.
  const auto& [args, env] = *launch;
  auto argsText = marshalStringSlice(args);
  if (!argsText) return base::WrapFail("registry: marshal args", argsText.error());
  auto envText = marshalStringMap(env);
  if (!envText) return base::WrapFail("registry: marshal env", envText.error());
  db::InsertServerParams p;
  p.id = base::NewUUIDv4();
  p.name = req.name;
  p.client = "manual";
  p.config_path = "";
  p.transport = transport;
  p.command = db::NullString::FromNonEmpty(req.command);
  // An empty argument list was encoded as "", which becomes NULL here; the environment follows the
  // same rule.
  p.args = db::NullString::FromNonEmpty(*argsText);
  p.env = db::NullString::FromNonEmpty(*envText);
  p.url = db::NullString::FromNonEmpty(req.url);
  p.conn_status = "unknown";
  // Derived from the defaulted transport: an omitted one counts as "stdio" and gives "direct",
  // while "sse" gives "proxied".
  p.route_status = RouteStatusForTransport(transport);
  return db::ServerQueries(database_->Write()).InsertServer(ctx, p);
}

}  // namespace corvd::registry
