#pragma once
// The gateway's upstream configurations from the stored servers rows.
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

}  // namespace corvd::gateway
