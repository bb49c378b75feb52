#pragma once
// Protecting a server: every client file that lists it starts the shim in its place, so each
// call passes the gateway; credentials in its launch data move into the vault on the way.
#include <boost/describe.hpp>
#include <boost/json/object.hpp>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "base/context.hpp"
#include "base/error.hpp"
#include "db/dbtx.hpp"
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

// Moves the credentials of the launch data into the vault first (a credential that cannot be
// stored stops the protection before any file is written), then rewires every place of the
// server (RewirePlaces) in the file it was found in, recording the launch data with references,
// the saved launch data (orig_*) and route "shim" with it. Only then is the server handed to a
// running gateway that does not hold it yet. A failure leaves every file and the row as they
// were; the error reads "client: reason", "vault: ..." or "store: ...".
ProtectResult shimServer(const base::Context& ctx, Server& s, const std::string& gatewayURL, const db::Server& row);

// Writes entry (its "env", when it has one, gets each place's CORVD_CLIENT) in place of the
// server's entry at every place (ServerPlaces), in the file it was found in, and records each
// place as routed, with the client's own entry it replaced (credentials as the references of
// replaced), together with statements: all of it, or nothing. The clients are then marked for a
// restart.
base::Status RewirePlaces(const base::Context& ctx, Server& s, const db::Server& row, const boost::json::object& entry,
                          const std::map<std::string, std::string>& replaced,
                          const std::function<base::Status(db::DBTX&)>& statements);

// What a credential move gives the row: its arguments, environment and headers as JSON texts.
struct ExtractedLaunch {
  std::string argsText;
  std::string envText;
  bool moved = false;  // false: nothing was found (or there is no vault); the texts as given
  // Each changed argument or environment value: its old text -> its text with the reference.
  std::map<std::string, std::string> replaced;
  std::string headersText;  // the row's headers column ("" for none)
  // The same for each changed header value.
  std::map<std::string, std::string> replacedHeaders;
};

// Moves credentials of the launch arguments, environment and headers into the vault
// (scanner/vault_move.hpp); the row is not written. Without a vault nothing moves. Fails,
// naming the secret, when a credential cannot be stored.
base::Result<ExtractedLaunch> moveCredsToVault(const base::Context& ctx, Server& s, const std::string& serverName,
                                               const std::string& argsText, const std::string& envText,
                                               const std::string& headersText = {});

// moveCredsToVault, then the arguments, environment and headers with references in their place
// written to the row through write. Fails with the vault's or the store's error; the row is then
// unchanged.
base::Status extractCredsToVaultOnProtect(const base::Context& ctx, Server& s, db::DBTX& write,
                                          const std::string& serverId, const std::string& serverName,
                                          const std::string& argsText, const std::string& envText,
                                          const std::string& headers);

}  // namespace corvd::server
