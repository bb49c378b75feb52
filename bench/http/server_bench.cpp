// Requests per second over one kept-alive loopback connection (a small GET answered with a
// short body), which bounds what one client of the daemon can push through.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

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
