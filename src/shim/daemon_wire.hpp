#pragma once
// What the shim's link to the daemon needs besides its own loop: the daemon's address and its
// look-up, the check of who serves a local socket, and the reading of a reply's header lines.
#include <sys/socket.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace corvd::shim {

// What the shim accepts of a reply body (Content-Length, chunks or the rest of the stream).
inline constexpr std::size_t kMaxResponseBytes = 64u << 20;
// The header with which the daemon tells how long it holds a call for approval (seconds).
inline constexpr std::string_view kApprovalTimeoutHeader = "x-corvd-approval-timeout";

// host:port of a gateway URL: without "http://" or "https://", cut at the first "/", ":80"
// added when no port is named. The shim never speaks TLS.
std::string tcpAddr(std::string_view url);

// host and port of a "host:port" address, the brackets of an IPv6 host taken off.
std::pair<std::string, std::string> splitHostPort(const std::string& addr);

// The socket addresses of a "host:port" gateway address, in the resolver's order. The gateway's
// address is a loopback one: looking it up does not wait on the network. Fails with
// "lookup <host>: <why>"; an empty list is the caller's to report.
base::Result<std::vector<std::pair<sockaddr_storage, socklen_t>>> ResolveGateway(const std::string& addr);

// Refuses a connected local socket whose server runs as another user than want: a socket in a
// folder another user can write may be theirs, and a request must not reach them.
base::Status CheckSocketPeerUser(int fd, unsigned want);

// What the shim takes from the header lines of a daemon reply. keep starts as the status line
// allows (HTTP/1.1) and only a "Connection: close" turns it off.
struct ReplyHead {
  std::optional<int64_t> length;
  bool chunked = false;
  bool keep = false;
  std::optional<int64_t> approvalTimeoutSeconds;
};
// Reads one header line into head; lines of other names are passed over.
void ReadReplyHeaderLine(std::string_view line, ReplyHead& head);

}  // namespace corvd::shim
