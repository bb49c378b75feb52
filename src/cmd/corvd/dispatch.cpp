#include "cmd/corvd/dispatch.hpp"

#include <cstdio>

namespace corvd::cmd {

int Main(int, char**) {
  std::fprintf(stderr, "corvd %s\n", CORVD_VERSION);
  return 0;
}

}  // namespace corvd::cmd
