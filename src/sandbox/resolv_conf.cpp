#include <arpa/inet.h>
#include <netinet/in.h>

#include <sstream>
#include <string>
#include <vector>

#include "sandbox/network.hpp"

namespace corvd::sandbox {

namespace {

// A nameserver on the machine's own loopback: 127.0.0.0/8, ::1, or such an address mapped to
// IPv6. An address the resolver would not take counts as not loopback.
bool OnLoopback(std::string_view addr) {
  std::string a(addr);
  if (auto pct = a.find('%'); pct != std::string::npos) a.resize(pct);  // a zone
  in_addr v4{};
  if (::inet_pton(AF_INET, a.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, a.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

}  // namespace

std::optional<std::string> SandboxResolvConf(const std::optional<std::string>& host) {
  std::vector<std::string> kept;
  std::vector<std::string> servers;
  if (host) {
    // The C library reads no more than a few lines; the rest is not carried in.
    std::istringstream in(host->substr(0, 16 * 1024));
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
  if (!servers.empty() && !OnLoopback(servers.front())) return std::nullopt;
  std::string out = std::string("nameserver ") + kStackNameserver + "\n";
  for (const auto& s : servers)
    if (!OnLoopback(s)) out += "nameserver " + s + "\n";
  for (const auto& l : kept) out += l + "\n";
  return out;
}

}  // namespace corvd::sandbox
