#pragma once
// A real server on a Unix socket, and one client connection per input: the bytes go out, the
// client ends its side, and the server must answer and close (or just close) within moments.
// A connection it keeps past that is a finding as much as a crash is.
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "base/log.hpp"
#include "http/request.hpp"
#include "http/response_writer.hpp"
#include "http/server.hpp"

namespace corvd::fuzz {

inline void Serve(http::ResponseWriter& w, http::Request& r) {
  if (r.path == "/ws") {
    auto ws = r.AcceptWebSocket(w, {.maxMessageBytes = 1 << 16});
    if (!ws) return;
    while (auto m = (*ws)->Read()) (void)(*ws)->WriteText(m->data);
    return;
  }
  (void)r.Query();
  if (auto st = r.LoadBody(64 << 10); !st) {
    w.WriteHeader(400);
    return;
  }
  (void)w.Write(std::to_string(r.Body().size()));
}

class ServerUnderTest {
 public:
  ServerUnderTest()
      : server_(Serve, http::ServerOptions{.readTimeout = std::chrono::seconds(2),
                                           .idleTimeout = std::chrono::seconds(2),
                                           .headerTimeout = std::chrono::seconds(2),
                                           .bodyGrace = std::chrono::seconds(1)}) {
    base::log::SetStderrEnabled(false);
    char dir[] = "/tmp/corvd-fuzz-XXXXXX";
    if (!::mkdtemp(dir)) std::abort();
    path_ = std::string(dir) + "/s";
    if (!server_.ListenUnix(path_)) std::abort();
  }

  // Sends data on a new connection and reads until the server closes it.
  void Exchange(std::string_view data) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, path_.c_str(), path_.size() + 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::size_t off = 0;
    char buf[16 << 10];
    bool closed = false;
    // Write and read together: the server may answer (and stop reading) before the input ends.
    while (!closed) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        std::fprintf(stderr, "server kept a connection open past 20 s\n");
        std::abort();
      }
      pollfd p{fd, static_cast<short>(POLLIN | (off < data.size() ? POLLOUT : 0)), 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      if (p.revents & POLLIN) {
        ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) closed = true;
        continue;
      }
      if (p.revents & (POLLERR | POLLHUP)) break;
      if (off < data.size() && (p.revents & POLLOUT)) {
        ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) off += static_cast<std::size_t>(n);
        if (n < 0 && errno != EAGAIN && errno != EINTR) off = data.size();
        if (off == data.size()) ::shutdown(fd, SHUT_WR);
      }
      if (data.empty()) ::shutdown(fd, SHUT_WR);
    }
    ::close(fd);
  }

 private:
  http::Server server_;
  std::string path_;
};

}  // namespace corvd::fuzz
