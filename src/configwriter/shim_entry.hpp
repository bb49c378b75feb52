#pragma once
// The shim entry: the server entry that makes an AI client start the shim in place of the
// real server, keyed by the server's name in the client's servers object.
#include <boost/json.hpp>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace corvd::configwriter {

inline constexpr int kDefaultGatewayPort = 8765;

struct ShimEntryInput {
  std::string serverID;
  std::string serverName;
  std::string origCommand;            // "" when the server has none
  std::vector<std::string> origArgs;  // written as JSON text, "[]" when none
  std::string clientID;               // the client whose file holds the entry
  int port = kDefaultGatewayPort;     // the daemon's port
};

// {"command", "args", "env"}: the shim command and arguments for the server id and the
// environment that tells the shim where the gateway is and what it stands in for.
boost::json::object ShimEntry(const ShimEntryInput& in);
// {"command", "args"} only: the shim then finds the daemon through its local socket.
boost::json::object ReducedShimEntry(const std::string& serverID);

// What a shim entry stands in for, as its CORVD_ORIG_* members carry it (texts as written:
// the arguments and environment are JSON texts, "" when absent).
struct OriginalLaunch {
  std::string command;
  std::string argsJSON;
  std::string envJSON;
};
// From an entry's environment; nullopt when it has no CORVD_ORIG_COMMAND text (an older form,
// or a reduced entry).
std::optional<OriginalLaunch> OriginalLaunchOf(const std::map<std::string, std::string>& env);
// The same over an entry's "env" object.
std::optional<OriginalLaunch> OriginalLaunchOf(const boost::json::object& entry);

// The port of a listen address ("127.0.0.1:9000" -> 9000); 8765 when it names none.
int PortOfListenAddr(const std::string& addr);

}  // namespace corvd::configwriter
