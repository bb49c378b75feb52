#pragma once
// The client address the guard admits and limits by. Forwarding headers are believed only from
// a trusted proxy (by default a proxy on this host), and only the one header the proxy is known
// to set; of X-Forwarded-For the rightmost entry that is not itself a trusted proxy, because
// everything left of that is whatever the client chose to send. "Forwarded" is read the same
// way, by the address of each element's "for" parameter.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "guard/ip_filter.hpp"
#include "http/request.hpp"

namespace corvd::guard {

inline constexpr std::string_view kDefaultClientIPHeader = "X-Forwarded-For";
// The headers a proxy may use to name the client; the operator API refuses any request with one.
inline constexpr std::string_view kForwardingHeaders[] = {"True-Client-IP", "X-Real-IP", "X-Forwarded-For",
                                                          "Forwarded"};

class ClientAddress {
 public:
  // trusted: CIDR texts (empty: the loopback networks); header: the one header read.
  static base::Result<ClientAddress> New(const std::vector<std::string>& trusted, std::string header);

  // The client's address for a request from peer with these headers: a bare IP taken from
  // the header, or the peer's own "host:port" when the header does not count.
  std::string Resolve(const http::PeerInfo& peer, const http::Headers& headers) const;
  // A middleware that puts Resolve's answer in place of the request's remote address.
  http::Middleware Middleware() const;

  bool Trusted(const IPAddr& ip) const;
  const std::string& Header() const { return header_; }

 private:
  std::vector<Network> trusted_;
  std::string header_;
};

}  // namespace corvd::guard
