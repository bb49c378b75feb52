#pragma once
// Protecting a server: every client file that lists it starts the shim in its place, so each
// call passes the gateway; credentials in its launch data move into the vault on the way.
#include <boost/describe.hpp>
#include <optional>
#include <string>

#include "base/context.hpp"
#include "db/rows_servers.hpp"

namespace corvd::server {

class Server;

// The outcome of one protection.
struct ProtectResult {
  std::string server_id;
  std::string server_name;
  std::string client;  // the row's own client
  bool success = false;
  std::optional<std::string> error;  // left out when empty
};
BOOST_DESCRIBE_STRUCT(ProtectResult, (), (server_id, server_name, client, success, error))

// Where clients reach the gateway: "http://" + GatewayIP + ":" + the listen port (8765 when
// the listen address names none).
std::string gatewayURL(const Server& s);

// Writes the shim entry into every client file that lists the server (an entry found outside
// the client's global file moves there), marks each rewritten client for a restart, and once
// every file is written saves the launch data (orig_*), sets route "shim", moves credentials
// into the vault and hands the server to a running gateway that does not hold it yet. A file
// that fails leaves the row's state as it was; the error names "client: reason" per file.
ProtectResult shimServer(const base::Context& ctx, Server& s, const std::string& gatewayURL, const db::Server& row);

// What the row holds after a credential move: its arguments and environment as JSON texts.
struct ExtractedLaunch {
  std::string argsText;
  std::string envText;
};

// Moves credentials of the launch arguments and environment into the vault
// (scanner/vault_move.hpp) and writes the arguments and environment with references in their
// place to the row. nullopt, and the row unchanged, when there is no vault, nothing to move, or
// the move fails (logged).
std::optional<ExtractedLaunch> extractCredsToVaultOnProtect(const base::Context& ctx, Server& s,
                                                            const std::string& serverId, const std::string& serverName,
                                                            const std::string& argsText, const std::string& envText,
                                                            const std::string& headers);

}  // namespace corvd::server
