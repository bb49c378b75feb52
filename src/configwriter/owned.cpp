/*
 * Tells from a server entry's command and arguments whether it is one of corvd's own and which
 * server ID it carries. ShimEntryServerID is the core test; the JSON forms feed it through
 * TextMember and TextArgs, which turn a missing or wrongly typed member into an empty value
 * instead of an error. IsOwnedServer widens that test by command suffixes, and IsGatewayEntry by
 * an env member. GatewayURLServerID reads addresses and takes no part in those tests.
 */
#include "configwriter/owned.hpp"

#include "base/strings.hpp"

namespace corvd::configwriter {
namespace {

// The program's file name: the text after the last '/' (or '\\' in a Windows path).
std::string_view BaseName(std::string_view command) {
  auto slash = command.find_last_of("/\\");
  return slash == std::string_view::npos ? command : command.substr(slash + 1);
}

std::string ServerArg(const std::vector<std::string>& args, std::size_t from) {
  for (std::size_t i = from; i < args.size(); ++i) {
    // The first flag found decides. One standing last has no value and gives "", the same as no
    // flag at all.
    if (args[i] == "--server" || args[i] == "-server") return i + 1 < args.size() ? args[i + 1] : "";
    for (std::string_view flag : {"--server=", "-server="})
      if (base::HasPrefix(args[i], flag)) return args[i].substr(flag.size());
  }
  return "";
}

std::vector<std::string> TextArgs(const boost::json::object& entry) {
  std::vector<std::string> out;
  const auto* args = entry.if_contains("args");
  if (args == nullptr || !args->is_array()) return out;
  // A member that is not a string keeps its place but matches nothing.
  for (const auto& a : args->get_array()) out.push_back(a.is_string() ? std::string(a.get_string()) : "\x01");
  return out;
}

std::string_view TextMember(const boost::json::object& entry, std::string_view key) {
  const auto* v = entry.if_contains(key);
  return v && v->is_string() ? std::string_view(v->get_string()) : std::string_view();
}

}  // namespace

std::optional<std::string> ShimEntryServerID(std::string_view command, const std::vector<std::string>& args) {
  const std::string_view name = BaseName(command);
  // The whole base name must match, so a folder in front is fine but "my-corvd-shim" is not a shim
  // here, while the suffix test in IsOwnedServer accepts it.
  if (name == "corvd-shim") return ServerArg(args, 0);
  if (name == "corvd" && !args.empty() && args.front() == "shim") {
    // `corvd shim auth …` manages the team gateway; it launches no server.
    if (args.size() > 1 && args[1] == "auth") return std::nullopt;
    return ServerArg(args, 1);
  }
  // Leading options are skipped: for `-y corvd-shim --server a` the loop stops at index 1 and the
  // ID is looked for from index 2. Any other first word means a different package.
  if (name == "npx") {
    std::size_t i = 0;
    while (i < args.size() && base::HasPrefix(args[i], "-") && args[i] != "--server") ++i;
    if (i < args.size() && args[i] == "corvd-shim") return ServerArg(args, i + 1);
  }
  return std::nullopt;
}

std::optional<std::string> ShimEntryServerID(const boost::json::object& entry) {
  return ShimEntryServerID(TextMember(entry, "command"), TextArgs(entry));
}

bool IsCurrentShimEntry(const boost::json::object& have, const boost::json::object& want, const std::string& serverID) {
  // An empty optional never equals a string, so an entry that is no shim fails even when serverID
  // is "".
  if (ShimEntryServerID(have) != serverID) return false;
  const auto* a = have.if_contains("args");
  const auto* b = want.if_contains("args");
  // The arguments are compared as JSON arrays, so order counts; args missing on either side is no
  // match.
  return TextMember(have, "command") == TextMember(want, "command") && a != nullptr && b != nullptr && *a == *b;
}

std::optional<std::string> GatewayURLServerID(std::string_view url) {
  constexpr std::string_view scheme = "http://";
  if (!base::HasPrefix(url, scheme)) return std::nullopt;
  url.remove_prefix(scheme.size());
  const auto slash = url.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  // Searches back from the slash for the port's colon. Without a port nothing is found, host
  // becomes the whole remainder, and the comparison below rejects it.
  const std::string_view host = url.substr(0, url.find_last_of(':', slash));
  if (host != "127.0.0.1" && host != "localhost") return std::nullopt;
  std::string_view path = url.substr(slash);
  constexpr std::string_view prefix = "/mcp/";
  if (!base::HasPrefix(path, prefix)) return std::nullopt;
  path.remove_prefix(prefix.size());
  if (path.ends_with('/')) path.remove_suffix(1);
  // One trailing slash was dropped above: `/mcp/a/` gives "a", while `/mcp/` and `/mcp/a/b` give
  // nullopt.
  if (path.empty() || path.find('/') != std::string_view::npos) return std::nullopt;
  return std::string(path);
}

bool IsOwnedServer(std::string_view /*url*/, std::string_view command, const std::vector<std::string>& args) {
  // An address is never ours by its look: a local server of the user's answers at
  // http://127.0.0.1:N/mcp/ as well. Which listed entries are ours is the store's record.
  if (base::HasSuffix(command, "corvd-shim")) return true;
  if (base::HasSuffix(command, "corvd") && !args.empty() && args.front() == "tools-serve") return true;
  // A shim command without a server ID yields "", which still counts as owned.
  return ShimEntryServerID(command, args).has_value();
}

bool IsOwnedEntry(const boost::json::object& entry) {
  return IsOwnedServer(TextMember(entry, "url"), TextMember(entry, "command"), TextArgs(entry));
}

bool IsGatewayEntry(const boost::json::object& entry) {
  if (IsOwnedEntry(entry)) return true;
  const auto* env = entry.if_contains("env");
  // The variable's presence is enough; its value is not looked at.
  return env != nullptr && env->is_object() && env->get_object().contains("CORVD_SERVER_ID");
}

}  // namespace corvd::configwriter
