#pragma once
// The "env" block of one server's entry in an AI client's configuration file: whether it still
// holds plain values, and replacing migrated variables there by their vault references.
#include <map>
#include <string>

#include "base/error.hpp"

namespace corvd::server {

// True when the file reads and parses as a JSON object, its servers object (the client's
// servers key, else "mcpServers") holds an object named serverName, and that object's "env"
// is a non-empty object with at least one member that is not a vault reference (either prefix;
// a value that is not a text counts as plain). Any failure on the way gives false.
bool configEnvBlockExists(const std::string& configPath, const std::string& serverName, const std::string& clientID);

// Sets each variable of refs that the entry's "env" holds to its reference and keeps every
// other member of the file. Goes through the configuration writer: the folder lock, a ".bak"
// copy of the previous bytes, the one-step replace and its rule on links. A file in which no
// variable changes is not written.
base::Status rewriteConfigEnv(const std::string& configPath, const std::string& serverName, const std::string& clientID,
                              const std::map<std::string, std::string>& refs);

}  // namespace corvd::server
