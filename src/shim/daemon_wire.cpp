/*
 * Turns a gateway URL into socket addresses, checks which user serves a connected local socket,
 * and reads reply header lines one at a time. The functions are free and keep no state between
 * calls. An address goes from tcpAddr to ResolveGateway, which splits host from port with
 * splitHostPort and hands back its own copies of the resolver's answers.
 */
#include "shim/daemon_wire.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "base/strings.hpp"

namespace corvd::shim {

std::string tcpAddr(std::string_view url) {
  std::string_view rest = base::TrimPrefix(url, "http://");
  rest = base::TrimPrefix(rest, "https://");
  if (auto slash = rest.find('/'); slash != std::string_view::npos) rest = rest.substr(0, slash);
  std::string addr(rest);
  if (addr.find(':') == std::string::npos) addr += ":80";
  return addr;
}

std::pair<std::string, std::string> splitHostPort(const std::string& addr) {
  std::string host = addr, port;
  // The last colon is the one before the port, since an IPv6 host has colons of its own:
  // "[a::b]:80" gives "a::b" and "80".
  if (auto colon = addr.rfind(':'); colon != std::string::npos) {
    host = addr.substr(0, colon);
    port = addr.substr(colon + 1);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return {host, port};
}

base::Result<std::vector<std::pair<sockaddr_storage, socklen_t>>> ResolveGateway(const std::string& addr) {
  auto [host, port] = splitHostPort(addr);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  // An empty host goes in as null, which getaddrinfo takes as loopback because AI_PASSIVE is not
  // set.
  int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) {
    std::string why = rc == EAI_NONAME || rc == EAI_NODATA ? "no such host" : ::gai_strerror(rc);
    return base::Fail("lookup " + host + ": " + why);
  }
  std::vector<std::pair<sockaddr_storage, socklen_t>> out;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    sockaddr_storage ss{};
    std::memcpy(&ss, ai->ai_addr, ai->ai_addrlen);
    out.emplace_back(ss, ai->ai_addrlen);
  }
  ::freeaddrinfo(res);
  return out;
}

base::Status CheckSocketPeerUser(int fd, unsigned want) {
  ucred cred{};
  socklen_t len = sizeof cred;
  // On the connecting side the kernel reports the credentials the server had when it called
  // listen.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
    return base::Fail("peer credentials: " + base::ErrnoText(errno));
  if (cred.uid != want)
    return base::Fail("the socket is served by another user (uid " + std::to_string(cred.uid) + "); refusing it");
  return {};
}

void ReadReplyHeaderLine(std::string_view line, ReplyHead& head) {
  // Lower-casing the whole line makes names and values match in any case; the views below point
  // into this string.
  const std::string lower = base::ToLower(base::TrimSpace(line));
  if (lower.starts_with("content-length:")) {
    std::string_view rest = base::TrimSpace(std::string_view(lower).substr(15));
    int64_t n = 0;
    auto [ptr, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), n);
    if (ec != std::errc() || ptr != rest.data() + rest.size()) n = 0;
    head.length = n < 0 ? std::nullopt : std::optional<int64_t>(n);
  } else if (lower.starts_with("connection:")) {
    if (lower.find("close") != std::string::npos) head.keep = false;
  } else if (lower.starts_with("transfer-encoding:")) {
    if (lower.find("chunked") != std::string::npos) head.chunked = true;
  } else if (lower.starts_with(kApprovalTimeoutHeader) && lower.size() > kApprovalTimeoutHeader.size() &&
             lower[kApprovalTimeoutHeader.size()] == ':') {
    std::string_view rest = base::TrimSpace(std::string_view(lower).substr(kApprovalTimeoutHeader.size() + 1));
    int64_t secs = 0;
    auto [ptr, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), secs);
    // "30s", "0" or a negative number leaves the field as it was.
    if (ec == std::errc() && ptr == rest.data() + rest.size() && secs > 0) head.approvalTimeoutSeconds = secs;
  }
}

}  // namespace corvd::shim
