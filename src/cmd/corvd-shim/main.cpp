// corvd-shim: what AI clients start in place of a protected MCP server.
#include <csignal>
#include <string>
#include <vector>

#include "migrate/migrate.hpp"
#include "shim/runner.hpp"

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + 1, argv + argc);
  corvd::shim::RunProxy(args, CORVD_VERSION, corvd::migrate::NewestVersion());
  return 0;
}
