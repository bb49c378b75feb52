#pragma once
// The requirement check of a server and the global install of its package, shared by the
// requirement and activation routes.
#include <boost/describe.hpp>
#include <boost/json/value.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"

namespace corvd::server {

class Server;

struct RequirementItem {
  std::string kind;  // "runtime" or "env_var"
  std::string name;
  bool is_required = false;
  bool is_secret = false;
  std::string status;  // "green", "amber" or "red"
  std::string detail;
};
BOOST_DESCRIBE_STRUCT(RequirementItem, (), (kind, name, is_required, is_secret, status, detail))

struct RequirementsResponse {
  std::string server_id;
  std::vector<RequirementItem> items;
  bool all_required_green = true;
};
BOOST_DESCRIBE_STRUCT(RequirementsResponse, (), (server_id, items, all_required_green))

boost::json::value ToJson(const RequirementsResponse& r);

// What the server still needs on this machine; the store's error when its row cannot be read.
base::Result<RequirementsResponse> checkRequirements(const Server& s, const base::Context& ctx,
                                                     const std::string& serverID);

// The program a launch command needs and how to get it; nullopt for commands of no known runtime.
std::optional<std::pair<std::string, std::string>> runtimeBinary(std::string_view command);

// The runtime's line of a requirements reply: green when the program is on PATH, red with the
// hint otherwise.
RequirementItem runtimeRequirement(const std::pair<std::string, std::string>& runtime);

// Installs the package globally with its package manager (npm for npx, uv for uvx; the
// version when given), gathering standard output and error together. Nothing runs for other
// commands. The error is set when the program cannot start, fails or is stopped: ending ctx
// kills its whole process group.
std::pair<std::string, std::optional<std::string>> runGlobalInstall(const base::Context& ctx, std::string_view command,
                                                                    const std::string& package,
                                                                    const std::string& version = "");

}  // namespace corvd::server
