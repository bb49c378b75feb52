// Requests per second over one kept-alive loopback connection (a small GET answered with a
// short body), which bounds what one client of the daemon can push through; and with a new
// connection for every request.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "http/router.hpp"
#include "http/server.hpp"

using namespace corvd::http;

static void KeepAliveRequests(benchmark::State& state) {
  Router r;
  r.Get("/api/health", [](ResponseWriter& w, Request&) { (void)w.Write("{\"status\":\"ok\"}\n"); });
  Server server(r.AsHandler());
  auto info = server.ListenTCP("127.0.0.1", 0);
  if (!info) {
    state.SkipWithError("listen failed");
    return;
  }
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(info->port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    state.SkipWithError("connect failed");
    return;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  const std::string req = "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  char buf[4096];
  for (auto _ : state) {
    if (::send(fd, req.data(), req.size(), 0) != static_cast<ssize_t>(req.size())) break;
    // The reply ends with the short JSON body.
    std::string got;
    while (got.find("\"ok\"}\n") == std::string::npos) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  state.SetItemsProcessed(state.iterations());
  (void)server.Shutdown(std::chrono::seconds(2));
}
BENCHMARK(KeepAliveRequests)->UseRealTime();

// Requests per second when every request comes on a connection of its own over the Unix
// socket ("Connection: close"), as the shim sends them: the cost of accepting and serving a
// fresh connection.
static void ConnectionPerRequest(benchmark::State& state) {
  Router r;
  r.Get("/api/health", [](ResponseWriter& w, Request&) { (void)w.Write("{\"status\":\"ok\"}\n"); });
  Server server(r.AsHandler());
  char dir[] = "/tmp/corvd-bench-XXXXXX";
  if (!::mkdtemp(dir)) {
    state.SkipWithError("temp folder");
    return;
  }
  const std::string path = std::string(dir) + "/s.sock";
  if (!server.ListenUnix(path)) {
    state.SkipWithError("listen failed");
    return;
  }
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
  const std::string req = "GET /api/health HTTP/1.1\r\nHost: corvd\r\nConnection: close\r\n\r\n";
  char buf[4096];
  for (auto _ : state) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::send(fd, req.data(), req.size(), 0) != static_cast<ssize_t>(req.size())) {
      ::close(fd);
      state.SkipWithError("request failed");
      break;
    }
    while (::recv(fd, buf, sizeof buf, 0) > 0) {
    }
    ::close(fd);
  }
  state.SetItemsProcessed(state.iterations());
  (void)server.Shutdown(std::chrono::seconds(2));
  ::unlink(path.c_str());
  ::rmdir(dir);
}
BENCHMARK(ConnectionPerRequest)->UseRealTime();
