/*
 * Turns the outcome of reading each registered client into the servers, states and warnings shown
 * to the user. RunDiscoveryWith calls ParseByDescriptor for each descriptor in registry order,
 * then maps each outcome to one state and moves its servers into the result. ClientStateOf and
 * ShownConfigPath answer the same questions for a single outcome, so their cases must stay in step
 * with the branches of that loop.
 */
#include "discovery/discovery.hpp"

#include <set>

#include "base/strings.hpp"

namespace corvd::discovery {

std::string ClientStateOf(const ParseOutcome& o) {
  // Files in skipped do not lower this state: a client with one good file and one unreadable file
  // still counts as having servers.
  if (!o.error && !o.path.empty() && !o.servers.empty()) return kStateInstalledWithServers;
  if (o.error || !o.path.empty() || !o.skipped.empty()) return kStateInstalledEmpty;
  return kStateNotInstalled;
}

std::string ShownConfigPath(const ParseOutcome& o) {
  if (!o.path.empty()) return o.path;
  return o.skipped.empty() ? "" : o.skipped.front().path;
}

DiscoveryResult RunDiscoveryWith(const DescriptorRegistry& reg, const Logger& log) {
  DiscoveryResult result;
  int found = 0;
  // Read every client first, then judge the results in the same order.
  std::vector<ParseOutcome> outcomes;
  outcomes.reserve(reg.ordered.size());
  for (const auto& d : reg.ordered) outcomes.push_back(ParseByDescriptor(d, log));

  for (std::size_t i = 0; i < reg.ordered.size(); ++i) {
    const ClientDescriptor& d = reg.ordered[i];
    // Outcome i belongs to descriptor i, since both loops walk reg.ordered. The reference is not
    // const because the servers are moved out below, after their number is logged.
    ParseOutcome& o = outcomes[i];
    // A file the client would read and corvd cannot is left as it is, and named.
    for (const auto& f : o.skipped) {
      Logf(log, "discovery: {}: skipped {}: {}", d.name, f.path, f.why);
      result.Warnings.push_back(
          fmt::format("{}: {} was not read, and its servers are not listed: {}", d.name, f.path, f.why));
    }
    if (o.error) {
      Logf(log, "discovery: {}: parse error: {}", d.name, o.error->Message());
      result.Warnings.push_back(fmt::format("{}: error parsing config at {}: {}", d.name, o.path, o.error->Message()));
      result.ClientStates[d.id] = kStateInstalledEmpty;
      ++found;
    } else if (!o.path.empty() && !o.servers.empty()) {
      Logf(log, "discovery: {}: found config at {} ({} servers)", d.name, o.path, o.servers.size());
      for (auto& s : o.servers) result.Servers.push_back(std::move(s));
      result.ClientStates[d.id] = kStateInstalledWithServers;
      ++found;
    } else if (!o.path.empty()) {
      Logf(log, "discovery: {}: found config at {} ({} servers)", d.name, o.path, 0);
      result.Warnings.push_back(fmt::format(
          "{}: config found at {} but contains no MCP servers — add servers to this client or register them manually "
          "in Corvendal",
          d.name, o.path));
      result.ClientStates[d.id] = kStateInstalledEmpty;
      ++found;
    } else if (!o.skipped.empty()) {
      // Its file is there, only unreadable: the client is installed.
      result.ClientStates[d.id] = kStateInstalledEmpty;
      // Counting it keeps the closing warning away: if one client has only an empty file, found is
      // 1 and the user is not told that no client exists.
      ++found;
    } else {
      Logf(log, "discovery: {}: no config found", d.name);
      result.ClientStates[d.id] = kStateNotInstalled;
    }
  }

  if (found == 0) {
    std::vector<std::string> names;
    names.reserve(reg.ordered.size());
    for (const auto& d : reg.ordered) names.push_back(d.name);
    result.Warnings.push_back(fmt::format(
        "No AI client configurations found. Supported clients: {}. Add MCP servers to a supported client or register "
        "them manually.",
        base::Join(names, ", ")));
  }
  Logf(log, "discovery: complete — {} servers from {} client configs", result.Servers.size(), found);
  return result;
}

base::Result<DiscoveryResult> RunDiscovery(const Logger& log) {
  DescriptorRegistry reg = loadRegistry(log);
  return RunDiscoveryWith(reg, log);
}

std::string ClientConfigPath(const std::string& clientID, const Logger& log) {
  // Holding the shared pointer keeps d valid during the read, even if ClearSharedRegistry drops
  // the registry meanwhile.
  auto reg = SharedRegistry();
  const ClientDescriptor* d = reg->Find(clientID);
  if (d == nullptr) return "";
  return ParseByDescriptor(*d, log).path;
}

}  // namespace corvd::discovery
