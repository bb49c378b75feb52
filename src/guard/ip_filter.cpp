/*
 * Turns address and CIDR text into 16-byte values and decides admission by comparing masked bytes.
 * IPFilter::New parses both lists with ParseCIDR and stops at the first bad entry, so a filter
 * exists only when all its networks were readable. For each peer, Allow gets the address through
 * AddressOf, which drops a port with SplitHost and parses the rest with ParseIP, then asks
 * Network::Contains for the denied networks before the allowed ones.
 */
#include "guard/ip_filter.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <charconv>
#include <cstring>

#include "base/strings.hpp"

namespace corvd::guard {

bool Network::Contains(const IPAddr& ip) const {
  // An IPv4 network holds only IPv4 addresses (mapped ones included), an IPv6 one only IPv6.
  if (v4 != ip.v4) return false;
  int bits = prefixBits;
  for (std::size_t i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
    uint8_t mask = bits >= 8 ? 0xff : static_cast<uint8_t>(0xff << (8 - bits));
    if ((ip.bytes[i] & mask) != (base.bytes[i] & mask)) return false;
  }
  return true;
}

std::optional<IPAddr> ParseIP(std::string_view text) {
  if (text.empty() || text.size() > 64) return std::nullopt;
  std::string s(text);
  IPAddr ip;
  unsigned char v4[4];
  if (inet_pton(AF_INET, s.c_str(), v4) == 1) {
    ip.bytes[10] = ip.bytes[11] = 0xff;
    std::memcpy(ip.bytes.data() + 12, v4, 4);
    ip.v4 = true;
    return ip;
  }
  if (inet_pton(AF_INET6, s.c_str(), ip.bytes.data()) == 1) {
    // An IPv4-mapped IPv6 address counts as its IPv4 address.
    static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    ip.v4 = std::memcmp(ip.bytes.data(), kMapped, 12) == 0;
    return ip;
  }
  return std::nullopt;
}

bool IsLoopbackIP(std::string_view text) {
  auto a = ParseIP(text);
  if (!a) return false;
  if (a->v4) return a->bytes[12] == 127;
  static constexpr std::array<uint8_t, 16> kV6Loopback = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return a->bytes == kV6Loopback;
}

base::Result<Network> ParseCIDR(std::string_view text) {
  auto bad = [&] { return base::Fail("invalid CIDR address: " + std::string(text)); };
  auto slash = text.find('/');
  if (slash == std::string_view::npos) return bad();
  auto ip = ParseIP(text.substr(0, slash));
  if (!ip) return bad();
  std::string_view bitsText = text.substr(slash + 1);
  int bits = -1;
  auto [p, ec] = std::from_chars(bitsText.data(), bitsText.data() + bitsText.size(), bits);
  bool isV4Text = text.substr(0, slash).find(':') == std::string_view::npos;
  int maxBits = isV4Text ? 32 : 128;
  // from_chars stops at the first non-digit without an error, so p must reach the end to refuse
  // "8x". "08" is refused, "0" is not.
  if (bitsText.empty() || ec != std::errc() || p != bitsText.data() + bitsText.size() || bits < 0 || bits > maxBits ||
      (bitsText.size() > 1 && bitsText[0] == '0'))
    return bad();
  Network n;
  n.base = *ip;
  n.v4 = isV4Text;
  n.prefixBits = isV4Text ? bits + 96 : bits;
  return n;
}

std::optional<std::string> SplitHost(std::string_view addr) {
  if (addr.starts_with('[')) {
    auto close = addr.find(']');
    if (close == std::string_view::npos || close + 1 >= addr.size() || addr[close + 1] != ':') return std::nullopt;
    return std::string(addr.substr(1, close - 1));
  }
  auto colon = addr.rfind(':');
  // More than one colon without brackets is a bare IPv6 literal, not a pair; AddressOf then parses
  // the whole text.
  if (colon == std::string_view::npos || addr.find(':') != colon) return std::nullopt;
  return std::string(addr.substr(0, colon));
}

std::string HostOf(std::string_view addr) {
  if (auto h = SplitHost(addr)) return *h;
  return std::string(addr);
}

std::optional<IPAddr> AddressOf(std::string_view addr) {
  if (auto h = SplitHost(addr)) return ParseIP(*h);
  return ParseIP(addr);
}

std::string AddressBucket(std::string_view host) {
  auto ip = ParseIP(host);
  // 2001:db8:1:2::5 gives "v6/64 20010db800010002"; text that is no address is its own bucket.
  if (!ip || ip->v4) return std::string(host);
  std::string out = "v6/64 ";
  for (std::size_t i = 0; i < 8; ++i) out += fmt::format("{:02x}", ip->bytes[i]);
  return out;
}

base::Result<IPFilter> IPFilter::New(const std::vector<std::string>& allow, const std::vector<std::string>& deny) {
  IPFilter f;
  for (const auto& a : allow) {
    auto n = ParseCIDR(a);
    if (!n) return base::WrapFail("ip_filter: invalid allow CIDR " + base::Quote(a), n.error());
    f.allow_.push_back(*n);
  }
  for (const auto& d : deny) {
    auto n = ParseCIDR(d);
    if (!n) return base::WrapFail("ip_filter: invalid deny CIDR " + base::Quote(d), n.error());
    f.deny_.push_back(*n);
  }
  return f;
}

bool IPFilter::Allow(std::string_view addr) const {
  auto ip = AddressOf(addr);
  // An unreadable address is refused even when both lists are empty.
  if (!ip) return false;
  for (const auto& n : deny_)
    if (n.Contains(*ip)) return false;
  if (allow_.empty()) return true;
  for (const auto& n : allow_)
    if (n.Contains(*ip)) return true;
  return false;
}

}  // namespace corvd::guard
