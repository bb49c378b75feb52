#pragma once
// MinClient: the shim's small HTTP/1.1 client. A request goes over a connection to the daemon
// (its Unix-domain socket or its TCP port) kept open from an earlier exchange when there is one,
// else over a new one; a connection stays open after a reply whose end is known, so a session's
// lines do not pay a connect (and the peer check) each. A kept connection the daemon has closed
// (a restart, its idle time-out) is dropped before use, or the request is sent again on a new
// connection when the daemon closed it before any byte of a reply.
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/fd.hpp"

namespace corvd::shim {

// What the shim accepts of a reply body (Content-Length, chunks or the rest of the stream).
inline constexpr std::size_t kMaxResponseBytes = 64u << 20;
// The header with which the daemon tells how long it holds a call for approval (seconds).
inline constexpr std::string_view kApprovalTimeoutHeader = "x-corvd-approval-timeout";

struct MinResp {
  int status = 0;
  std::string body;
  // The approval time-out the reply announced; nullopt when it carried none.
  std::optional<int64_t> approvalTimeoutSeconds;
};

namespace detail {
class BufferedConn;
}  // namespace detail

class MinClient {
 public:
  // network "unix" dials socketPath; anything else dials TCP at tcpAddr(url). timeout bounds
  // the connect and, from then on, the whole exchange.
  MinClient(std::string network, const std::string& url, std::string socketPath, std::chrono::milliseconds timeout);

  // One exchange. exchangeLimit, when given, replaces the time-out as the deadline of the
  // exchange once connected (the connect keeps the time-out). ctx ends it early.
  base::Result<MinResp> Do(const base::Context& ctx, std::string_view method, std::string_view path,
                           const std::map<std::string, std::string>& headers, std::string_view body,
                           std::optional<std::chrono::milliseconds> exchangeLimit = std::nullopt) const;

  const std::string& Network() const { return network_; }
  const std::string& HostHeader() const { return host_; }
  std::chrono::milliseconds Timeout() const { return timeout_; }

 private:
  // Connections kept open between exchanges; shared by copies of the client.
  struct IdleConns {
    std::mutex mu;
    std::vector<base::UniqueFd> fds;
    std::optional<base::UniqueFd> Take();
    void Put(base::UniqueFd fd);
  };
  base::Result<MinResp> Exchange(detail::BufferedConn& conn, std::string_view method, std::string_view path,
                                 const std::map<std::string, std::string>& headers, std::string_view body,
                                 bool& reusable) const;

  std::shared_ptr<IdleConns> idle_ = std::make_shared<IdleConns>();
  std::string network_;
  std::string socketPath_;
  std::string addr_;  // host:port for TCP
  std::string host_;  // the Host header
  std::chrono::milliseconds timeout_;
};

MinClient NewMinClient(std::string network, const std::string& url, std::string socketPath,
                       std::chrono::milliseconds timeout);

// host:port of a gateway URL: without "http://" or "https://", cut at the first "/", ":80"
// added when no port is named. The shim never speaks TLS.
std::string tcpAddr(std::string_view url);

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

// host and port of a "host:port" address, the brackets of an IPv6 host taken off.
std::pair<std::string, std::string> splitHostPort(const std::string& addr);

// The socket addresses of a "host:port" gateway address, in the resolver's order. The gateway's
// address is a loopback one: looking it up does not wait on the network. Fails with
// "lookup <host>: <why>"; an empty list is the caller's to report.
base::Result<std::vector<std::pair<sockaddr_storage, socklen_t>>> ResolveGateway(const std::string& addr);

// Refuses a connected local socket whose server runs as another user than want: a socket in a
// folder another user can write may be theirs, and a request must not reach them.
base::Status CheckSocketPeerUser(int fd, unsigned want);

namespace detail {
// A reader of one connection with a buffer of 4096 bytes; every read waits until the deadline
// or the end of ctx. Errors read like the platform's ("EOF", "i/o timeout", "connection reset
// by peer").
class BufferedConn;
// Decodes a chunked body from the connection (exposed for tests through ReadChunkedFrom).
base::Result<std::string> ReadChunkedFrom(std::string_view wire);
}  // namespace detail

}  // namespace corvd::shim
