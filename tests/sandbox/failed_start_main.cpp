// sandbox_failed_start ROOM: one sandbox start with room for only ROOM more descriptors than
// standard input, output and error, so that it fails at one of its steps. Prints "1 " or "0 "
// (every handler it replaced is back afterwards, and a raised SIGTERM reaches the one from
// before), then the start's outcome: "exit N" or the error. A process of its own, started
// fresh for each start: the launcher's child watching must not be inherited by a fork.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "sandbox/sandbox.hpp"

namespace {

volatile sig_atomic_t gMarked = 0;
void Mark(int) {
  gMarked = 1;
}

constexpr int kSignals[] = {SIGTERM, SIGHUP, SIGINT, SIGQUIT};

bool MarkIsBack() {
  for (int sig : kSignals) {
    struct sigaction sa {};
    ::sigaction(sig, nullptr, &sa);
    if (sa.sa_handler != Mark) return false;
  }
  gMarked = 0;
  ::raise(SIGTERM);
  return gMarked == 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  ::alarm(5);  // ends a start that hangs, without an answer
  for (int sig : kSignals) {
    struct sigaction sa {};
    sa.sa_handler = Mark;
    sigemptyset(&sa.sa_mask);
    ::sigaction(sig, &sa, nullptr);
  }
  ::close_range(3, ~0U, 0);
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = static_cast<rlim_t>(3 + std::atoi(argv[1]));
  ::setrlimit(RLIMIT_NOFILE, &lim);
  corvd::sandbox::Confinement c;
  c.program = "/bin/false";  // nothing runs as the sandbox's init
  auto r = corvd::sandbox::execInSandboxPlatform("/bin/true", {}, "/", c);
  std::string line = MarkIsBack() ? "1 " : "0 ";
  line += r ? "exit " + std::to_string(*r) : r.error().Message();
  std::fputs(line.c_str(), stdout);
  return 0;
}
