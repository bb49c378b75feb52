/*
 * Opens a blocking TCP or Unix-domain client socket to a server under test and collects its
 * answers as raw text. A constructor connects and leaves the outcome in Ok(). ReadUntil appends
 * what arrives to one buffer that lasts across calls, so a later search also finds earlier text
 * until Clear empties it. The object owns its descriptor and closes it on destruction.
 */
#pragma once
// Helpers for tests that talk to a server over raw sockets.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>

namespace corvd::http::testing {

class RawConn {
 public:
  // To port on 127.0.0.1, from the loopback address `from` (127.x.y.z) when one is given.
  explicit RawConn(uint16_t port, const char* from = nullptr) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (from) {
      sockaddr_in src{};
      src.sin_family = AF_INET;
      ::inet_pton(AF_INET, from, &src.sin_addr);
      // src leaves the port at 0, so the kernel picks one and the address alone is fixed. After a
      // failed bind ok_ stays false.
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0) return;
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  // To a Unix-domain socket at path.
  explicit RawConn(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // The copy below takes size() + 1 bytes, so a path that exactly fills sun_path has no room for
    // its final zero and is refused.
    if (path.size() >= sizeof a.sun_path) return;
    std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
    ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~RawConn() { Close(); }
  bool Ok() const { return ok_; }
  int Fd() const { return fd_; }
  bool Send(std::string_view s) {
    // A short send counts as failure. MSG_NOSIGNAL turns a write to a closed peer into an error
    // instead of a SIGPIPE that would end the test program.
    return ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size());
  }
  // Reads until the text holds `until`, the peer closes, or the timeout passes.
  std::string ReadUntil(std::string_view until, std::chrono::milliseconds timeout = std::chrono::milliseconds(3000)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // find("") would succeed at once, so an empty `until` is tested first and means reading on to
    // the close or the deadline.
    while (until.empty() || got_.find(until) == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      // Each pass waits for what is left of one deadline, so a peer that trickles bytes cannot
      // stretch the timeout.
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      // 0 is an orderly end and -1 an error such as a reset; both count as the peer closing.
      if (n <= 0) {
        closedByPeer_ = true;
        break;
      }
      got_.append(buf, static_cast<std::size_t>(n));
    }
    return got_;
  }
  std::string ReadAll(std::chrono::milliseconds timeout = std::chrono::milliseconds(3000)) {
    return ReadUntil({}, timeout);
  }
  bool ClosedByPeer() const { return closedByPeer_; }
  void Clear() { got_.clear(); }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    // Makes a second Close, such as the destructor's, do nothing.
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
  bool closedByPeer_ = false;
  std::string got_;
};

}  // namespace corvd::http::testing
