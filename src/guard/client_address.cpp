/*
 * Works out which address a request counts as coming from. New parses the trusted networks once;
 * Middleware then runs Resolve on each request and overwrites the peer's remoteAddr before the
 * next handler sees it. Resolve reads the header only when the direct peer is trusted, and falls
 * back to remoteAddr when the header gives no usable address.
 */
#include "guard/client_address.hpp"

#include "base/strings.hpp"

namespace corvd::guard {

namespace {
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}
// The address of the "for" parameter of one Forwarded element: quotes, brackets and port taken
// off; "" when it has none (an obfuscated or "unknown" one stays, and parses as no address).
std::string_view ForwardedFor(std::string_view element) {
  std::size_t start = 0;
  // The <= lets an empty last piece through after a trailing semicolon: substr at exactly the size
  // is valid, one past it would throw.
  while (start <= element.size()) {
    auto semi = element.find(';', start);
    std::string_view pair = Trim(element.substr(start, semi == std::string_view::npos ? semi : semi - start));
    if (pair.size() > 4 && base::EqualFold(pair.substr(0, 4), "for=")) {
      std::string_view v = pair.substr(4);
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      if (v.starts_with('[')) {
        auto close = v.find(']');
        return close == std::string_view::npos ? std::string_view() : v.substr(1, close - 1);
      }
      // A single colon sets off a port; two or more mean an IPv6 address without brackets, which
      // stays whole. A bracketed "[::1]:80" has already come back as ::1.
      if (auto colon = v.find(':'); colon != std::string_view::npos && v.find(':', colon + 1) == v.npos)
        v = v.substr(0, colon);
      return v;
    }
    if (semi == std::string_view::npos) break;
    start = semi + 1;
  }
  return {};
}

}  // namespace

base::Result<ClientAddress> ClientAddress::New(const std::vector<std::string>& trusted, std::string header) {
  ClientAddress c;
  c.header_ = header.empty() ? std::string(kDefaultClientIPHeader) : std::move(header);
  std::vector<std::string> list = trusted;
  if (list.empty()) list = {"127.0.0.0/8", "::1/128"};
  // One bad entry fails the whole list, so no ClientAddress comes out with just part of its
  // networks.
  for (const auto& t : list) {
    auto n = ParseCIDR(t);
    if (!n) return base::WrapFail("invalid trusted proxy " + base::Quote(t), n.error());
    c.trusted_.push_back(*n);
  }
  return c;
}

bool ClientAddress::Trusted(const IPAddr& ip) const {
  for (const auto& n : trusted_)
    if (n.Contains(ip)) return true;
  return false;
}

std::string ClientAddress::Resolve(const http::PeerInfo& peer, const http::Headers& headers) const {
  auto peerIP = ParseIP(peer.remoteIP);
  if (!peerIP || !Trusted(*peerIP)) return peer.remoteAddr;
  std::vector<std::string_view> values = headers.Values(header_);
  if (values.empty()) return peer.remoteAddr;
  const bool forwarded = base::EqualFold(header_, "Forwarded");
  if (!forwarded && !base::EqualFold(header_, "X-Forwarded-For")) {
    // Under any other header name the first value alone is read, and it must parse as one address.
    std::string_view v = Trim(values.front());
    return ParseIP(v) ? std::string(v) : peer.remoteAddr;
  }
  // Every line joined in order, then read from the right.
  std::vector<std::string_view> entries;
  for (auto v : values) {
    std::size_t start = 0;
    while (start <= v.size()) {
      auto comma = v.find(',', start);
      std::string_view part = v.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
      entries.push_back(forwarded ? ForwardedFor(part) : Trim(part));
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
  }
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    auto ip = ParseIP(*it);
    if (!ip) return peer.remoteAddr;  // a garbled chain names no one
    if (!Trusted(*ip) || std::next(it) == entries.rend()) return std::string(*it);
  }
  return peer.remoteAddr;
}

http::Middleware ClientAddress::Middleware() const {
  // The captured copy keeps the middleware usable after this object is gone.
  return [self = *this](http::Handler next) -> http::Handler {
    return [self, next = std::move(next)](http::ResponseWriter& w, http::Request& req) {
      req.peer.remoteAddr = self.Resolve(req.peer, req.headers);
      next(w, req);
    };
  };
}

}  // namespace corvd::guard
