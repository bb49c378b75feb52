/*
 * Builds the server entry that starts the shim and reads back from such an entry what it stands in
 * for. ShimEntry extends the reduced form with an env object, so both forms share one command and
 * argument list. The CORVD_ORIG_* keys written there are the ones OriginalLaunchOf looks up, so a
 * key renamed on one side must be renamed on the other.
 */
#include "configwriter/shim_entry.hpp"

#include <charconv>

#include "base/json.hpp"
#include "configwriter/document.hpp"
#include "platform/platform.hpp"

namespace corvd::configwriter {
namespace {

boost::json::array ToArray(const std::vector<std::string>& items) {
  boost::json::array a;
  for (const auto& s : items) a.emplace_back(s);
  return a;
}

}  // namespace

boost::json::object ReducedShimEntry(const std::string& serverID) {
  auto [command, args] = platform::ShimConfig(serverID);
  boost::json::object entry;
  entry["command"] = command;
  entry["args"] = ToArray(args);
  return entry;
}

boost::json::object ShimEntry(const ShimEntryInput& in) {
  boost::json::object entry = ReducedShimEntry(in.serverID);
  boost::json::object env;
  env["CORVD_GATEWAY_URL"] = "http://" + platform::GatewayIP() + ":" + std::to_string(in.port);
  env["CORVD_SERVER_ID"] = in.serverID;
  env["CORVD_SERVER_NAME"] = in.serverName;
  env["CORVD_ORIG_COMMAND"] = in.origCommand;
  // An env member holds text, so the list travels as JSON inside a string: the arguments -y and
  // pkg become ["-y","pkg"].
  env["CORVD_ORIG_ARGS"] = PlainJSONText(base::json::Marshal(ToArray(in.origArgs)));
  env["CORVD_ORIG_ENV"] = "{}";  // the original environment stays in the inventory, not in the client file
  env["CORVD_CLIENT"] = in.clientID;
  entry["env"] = std::move(env);
  return entry;
}

std::optional<OriginalLaunch> OriginalLaunchOf(const std::map<std::string, std::string>& env) {
  auto text = [&env](const char* key) {
    auto it = env.find(key);
    return it == env.end() ? std::string() : it->second;
  };
  // The key's presence decides, not its text: a server without a command was written as "" and
  // still yields a launch.
  if (!env.contains("CORVD_ORIG_COMMAND")) return std::nullopt;
  return OriginalLaunch{text("CORVD_ORIG_COMMAND"), text("CORVD_ORIG_ARGS"), text("CORVD_ORIG_ENV")};
}

std::optional<OriginalLaunch> OriginalLaunchOf(const boost::json::object& entry) {
  const auto* env = entry.if_contains("env");
  if (env == nullptr || !env->is_object()) return std::nullopt;
  std::map<std::string, std::string> texts;
  // Members that are not strings are dropped, so a numeric CORVD_ORIG_COMMAND counts as absent.
  for (const auto& kv : env->get_object())
    if (kv.value().is_string()) texts.emplace(std::string(kv.key()), std::string(kv.value().get_string()));
  return OriginalLaunchOf(texts);
}

int PortOfListenAddr(const std::string& addr) {
  // The last colon is taken because an IPv6 host has its own: "[::1]:9000" gives 9000.
  auto colon = addr.rfind(':');
  if (colon == std::string::npos || colon + 1 == addr.size()) return kDefaultGatewayPort;
  int port = 0;
  const char* begin = addr.data() + colon + 1;
  const char* end = addr.data() + addr.size();
  auto [p, ec] = std::from_chars(begin, end, port);
  // The whole rest must be a number in 1..65535; "80a" stops before the end and "70000" is out of
  // range, so both give the default.
  if (ec != std::errc() || p != end || port <= 0 || port > 65535) return kDefaultGatewayPort;
  return port;
}

}  // namespace corvd::configwriter
