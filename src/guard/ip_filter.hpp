#pragma once
// Admission by client address: networks allowed and denied in CIDR notation. Deny wins over
// allow; with no allow list every readable address may enter.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace corvd::guard {

// An IP address in 16 bytes; IPv4 is kept in its IPv4-mapped IPv6 form so both families meet.
struct IPAddr {
  std::array<uint8_t, 16> bytes{};
  bool v4 = false;
};

struct Network {
  IPAddr base;
  int prefixBits = 0;  // counted over the 16 bytes (an IPv4 /8 is 104)
  bool v4 = false;
  bool Contains(const IPAddr& ip) const;
};

// A bare IPv4 or IPv6 address (no zone, no brackets, no port).
std::optional<IPAddr> ParseIP(std::string_view text);
// A bare address in 127.0.0.0/8 or ::1.
bool IsLoopbackIP(std::string_view text);
// "address/prefix"; the error reads "invalid CIDR address: <text>".
base::Result<Network> ParseCIDR(std::string_view text);
// The host of "host:port" ("[v6]:port" too); nullopt when the text is no host:port pair.
std::optional<std::string> SplitHost(std::string_view addr);
// The host of a remote address as the rate limiter keys it: the text itself when it has no port.
std::string HostOf(std::string_view addr);
// The address of a remote address (host and port, or a bare IP); nullopt when unreadable.
std::optional<IPAddr> AddressOf(std::string_view addr);

// The bucket a client address counts in where one client must not count as many: an IPv6
// address's /64 (one network's hosts are one client), any other address itself.
std::string AddressBucket(std::string_view host);

class IPFilter {
 public:
  static base::Result<IPFilter> New(const std::vector<std::string>& allow, const std::vector<std::string>& deny);
  // addr is "host:port" as the server reports the peer, or a bare IP address.
  bool Allow(std::string_view addr) const;

 private:
  std::vector<Network> allow_;
  std::vector<Network> deny_;
};

}  // namespace corvd::guard
