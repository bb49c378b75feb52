#include <csignal>
#include <cstdio>

int main(int, char**) {
  std::signal(SIGPIPE, SIG_IGN);
  std::fprintf(stderr, "corvd-shim: not available yet\n");
  return 1;
}
