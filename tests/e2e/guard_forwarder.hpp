#pragma once
// A plain TCP forwarder on 127.0.0.1 in front of the guard, running as this user, as `ssh -R`,
// socat or a TLS terminator would be. By default it adds nothing and the guard sees a local
// peer of its own user; told to name clients, it adds "X-Forwarded-For: <client address>" to
// the first request of each connection, as a proxy does (a client chooses its loopback source
// address with Connect).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/hostile_requests.hpp"

namespace corvd::testing {

// A connection to port on 127.0.0.1 from the loopback address `from` (127.x.y.z); -1 on
// failure. Without blocking, the connect may still be under way.
inline int ConnectFrom(const std::string& from, int port, bool blocking = true) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (blocking ? 0 : SOCK_NONBLOCK), 0);
  sockaddr_in src{};
  src.sin_family = AF_INET;
  ::inet_pton(AF_INET, from.c_str(), &src.sin_addr);
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  dst.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0 ||
      (::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0 && (blocking || errno != EINPROGRESS))) {
    ::close(fd);
    return -1;
  }
  return fd;
}

class Forwarder {
 public:
  explicit Forwarder(int target, bool nameClients = false) : target_(target), nameClients_(nameClients) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 512);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Loop(); });
  }
  ~Forwarder() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    std::lock_guard lk(mu_);
    for (auto& t : pipes_) t.join();
    ::close(fd_);
  }
  int Port() const { return port_; }

  // A connection to the forwarder from the loopback address `from` (127.x.y.z); -1 on failure.
  int Connect(const std::string& from) const { return ConnectFrom(from, port_); }

 private:
  void Loop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      sockaddr_in peer{};
      socklen_t len = sizeof peer;
      int in = ::accept4(fd_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
      if (in < 0) continue;
      char ip[INET_ADDRSTRLEN] = {};
      ::inet_ntop(AF_INET, &peer.sin_addr, ip, sizeof ip);
      std::lock_guard lk(mu_);
      pipes_.emplace_back([this, in, client = std::string(ip)] {
        int out = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(target_));
        if (::connect(out, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0)
          Pipe(in, out, nameClients_ ? "X-Forwarded-For: " + client + "\r\n" : std::string());
        ::close(in);
        ::close(out);
      });
    }
  }
  // Both ways until either side closes (or the forwarder stops); `header` goes after the
  // request line of the first request.
  void Pipe(int a, int b, std::string header) const {
    char buf[16384];
    std::string first;
    bool named = header.empty();
    while (!stop_) {
      pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
      int ready = ::poll(p, 2, 100);
      if (ready < 0) return;
      if (ready == 0) continue;
      for (int i = 0; i < 2; ++i) {
        if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t n = ::read(p[i].fd, buf, sizeof buf);
        if (n <= 0) return;
        std::string chunk(buf, static_cast<std::size_t>(n));
        if (i == 0 && !named) {
          first += chunk;
          auto eol = first.find("\r\n");
          if (eol == std::string::npos) continue;
          chunk = first.substr(0, eol + 2) + header + first.substr(eol + 2);
          named = true;
        }
        if (::send(p[1 - i].fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(chunk.size())) return;
      }
    }
  }
  int target_;
  bool nameClients_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::thread> pipes_;
};

// A request through the forwarder from the loopback address `from`; the connection stays open.
inline int SendVia(const Forwarder& fwd, const std::string& from, const std::string& method, const std::string& target,
                   const std::string& headers, const std::string& body = {}) {
  int fd = fwd.Connect(from);
  if (fd < 0) return -1;
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: localhost\r\n" + headers;
  if (!body.empty()) req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n" + body;
  (void)::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  return fd;
}

// The status of the answer on fd, waiting up to 30 s for its head; 0 when none came.
inline int StatusOn(int fd) {
  std::string got;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (got.find("\r\n\r\n") == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return FirstStatus(got);
}

struct Fds {
  std::vector<int> fds;
  ~Fds() {
    for (int fd : fds) ::close(fd);
  }
};

// An approval event stream of session through the forwarder, with token.
inline int OpenApprovalStream(const Forwarder& fwd, const std::string& from, const std::string& token,
                              const std::string& session) {
  return SendVia(fwd, from, "GET", "/zaza/approvals/stream?session_id=" + session,
                 "Authorization: Bearer " + token + "\r\n");
}

}  // namespace corvd::testing
