#include "guard/client_address.hpp"

#include "base/strings.hpp"

namespace corvd::guard {

namespace {
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}
}  // namespace

base::Result<ClientAddress> ClientAddress::New(const std::vector<std::string>& trusted, std::string header) {
  ClientAddress c;
  c.header_ = header.empty() ? std::string(kDefaultClientIPHeader) : std::move(header);
  std::vector<std::string> list = trusted;
  if (list.empty()) list = {"127.0.0.0/8", "::1/128"};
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
  if (!base::EqualFold(header_, "X-Forwarded-For")) {
    std::string_view v = Trim(values.front());
    return ParseIP(v) ? std::string(v) : peer.remoteAddr;
  }
  // Every X-Forwarded-For line joined in order, then read from the right.
  std::vector<std::string_view> entries;
  for (auto v : values) {
    std::size_t start = 0;
    while (start <= v.size()) {
      auto comma = v.find(',', start);
      std::string_view part = v.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
      entries.push_back(Trim(part));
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
  return [self = *this](http::Handler next) -> http::Handler {
    return [self, next = std::move(next)](http::ResponseWriter& w, http::Request& req) {
      req.peer.remoteAddr = self.Resolve(req.peer, req.headers);
      next(w, req);
    };
  };
}

}  // namespace corvd::guard
