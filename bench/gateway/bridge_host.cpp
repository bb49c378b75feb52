// The gateway side of the Node bridge comparison (node_bridges.mjs): the benchmark road of
// bench_road.hpp with server-everything as its upstream. Prints "socket <path>" once the
// upstream is set up, then serves until its standard input ends.
#include <unistd.h>

#include <csignal>
#include <cstdio>

#include "bench_road.hpp"

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <server-everything's main script>\n", argv[0]);
    return 2;
  }
  corvd::bench::BenchRoad road(
      {.ID = "everything", .Name = "everything", .Command = "node", .Args = {argv[1], "stdio"}});
  if (!road.error.empty()) {
    std::fprintf(stderr, "bridge host: %s\n", road.error.c_str());
    return 1;
  }
  std::printf("socket %s\n", road.socket.c_str());
  std::fflush(stdout);
  char buf[256];
  while (::read(0, buf, sizeof buf) > 0) {
  }
  return 0;
}
