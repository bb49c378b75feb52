/*
 * Ignores SIGPIPE, so writing to a closed pipe fails with EPIPE instead of killing the process,
 * then runs Main.
 */
#include <csignal>

#include "cmd/corvd/dispatch.hpp"

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  return corvd::cmd::Main(argc, argv);
}
