#pragma once
// The gateway's upstream configurations from the stored servers rows, and the decoding of
// the rows' JSON columns.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/rows_servers.hpp"
#include "gateway/config.hpp"

namespace corvd::gateway {

// One configuration per row that has a command or a URL, in row order. A row rewired to the
// shim launches what its orig_ columns hold.
std::vector<ServerConfig> BuildGatewayConfigs(const std::vector<db::Server>& rows);

// A JSON list of texts; nullopt for empty text, invalid JSON, or anything else.
std::optional<std::vector<std::string>> DecodeStringList(std::string_view text);
// A JSON object whose members are all texts; nullopt otherwise.
std::optional<std::map<std::string, std::string>> DecodeStringMap(std::string_view text);

}  // namespace corvd::gateway
