#pragma once
// Start-up housekeeping on the servers table, done once before any server is set up.
#include <functional>
#include <map>
#include <string>

#include "base/context.hpp"
#include "gateway/config.hpp"

namespace corvd::db {
class DB;
}
namespace corvd::secrets {
class SecretStore;
}

namespace corvd::gateway {

// Per server id, what the scrub put in place of each plaintext credential it moved into the
// vault (old text of an argument or value -> its text with the reference).
using Scrubbed = std::map<std::string, std::map<std::string, std::string>, std::less<>>;

// Plaintext credentials of gateway-routed servers move into the vault (a server's together or
// not at all), and servers that run directly get back the launch data saved before the gateway
// took them over when their columns hold vault references.
Scrubbed ScrubPlaintextCredentials(const base::Context& ctx, db::DB& database, secrets::SecretStore& secrets,
                                   const LineLogger& logger);

// The row of the built-in tools server and its tools exist; descriptions already there stay.
void EnsureNativeToolsRow(const base::Context& ctx, db::DB& database, const LineLogger& logger);

}  // namespace corvd::gateway
