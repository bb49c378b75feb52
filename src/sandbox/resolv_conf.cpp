#include <sstream>
#include <string>
#include <vector>

#include "platform/socket_peer.hpp"
#include "sandbox/network.hpp"

namespace corvd::sandbox {

std::optional<std::string> SandboxResolvConf(const std::optional<std::string>& host) {
  std::vector<std::string> kept;
  std::vector<std::string> servers;
  if (host) {
    // The C library reads no more than a few lines; the rest is not carried in.
    std::istringstream in(host->substr(0, std::size_t{16} * 1024));
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream words(line);
      std::string key, value;
      words >> key >> value;
      if (key == "nameserver") {
        if (!value.empty()) servers.push_back(value);
      } else {
        kept.push_back(line);
      }
    }
  }
  // Without a nameserver the C library asks 127.0.0.1.
  if (!servers.empty() && !platform::IsLoopbackIP(servers.front())) return std::nullopt;
  std::string out = std::string("nameserver ") + kStackNameserver + "\n";
  for (const auto& s : servers)
    if (!platform::IsLoopbackIP(s)) out += "nameserver " + s + "\n";
  for (const auto& l : kept) out += l + "\n";
  return out;
}

}  // namespace corvd::sandbox
