#pragma once
// What the credential and vault routes read out of stored launch data: vault references, which
// server uses which secret, and the colour of a token's expiry.
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/rows_rulesets.hpp"
#include "db/rows_servers.hpp"

namespace corvd::server {

inline constexpr std::string_view kMultipleServers = "Multiple servers";

// The value with an older prefix replaced by the current one.
std::string CurrentRef(std::string_view value);

// A stored JSON text that is an object of texts; nullopt for anything else (absent, empty,
// malformed, a member that is not a text).
std::optional<std::map<std::string, std::string>> EnvOf(const db::NullString& column);
std::optional<std::vector<std::string>> ArgsOf(const db::NullString& column);

// The secrets a server's launch data refers to, wherever a reference stands (secrets::FindRef):
// its environment, arguments and headers, and with kept the environment and arguments a
// protected server was taken from (which the gateway starts it from). Each once, in order found.
std::vector<std::string> LaunchSecretNames(const db::Server& s, bool kept);

// Secret name -> the server that references it, or "Multiple servers" when servers of
// different names do.
using RefTable = std::map<std::string, std::string>;
// The vault detail's table: servers routed through the gateway ("shim" or "proxied"), every
// reference of their environment, arguments and headers (secrets::FindRef).
RefTable RoutedServerRefs(const std::vector<db::Server>& servers);
// The health report's table: every server, with the launch data a protected one was taken from.
RefTable ServerRefs(const std::vector<db::Server>& servers);
// Adds the secrets that one server's credential bindings name.
void NoteBindings(RefTable& table, const std::string& serverName, const std::vector<db::CredentialBindingRow>& rows);

// "green", "yellow" (within 7 days) or "red" (passed) for an RFC 3339 expiry; absent, empty
// or unreadable gives "green".
std::string ExpiryColour(std::string_view expiresAt, std::chrono::system_clock::time_point now);

}  // namespace corvd::server
