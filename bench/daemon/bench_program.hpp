#pragma once
// The daemon program a benchmark measures.
#include <cstdlib>
#include <string>

#include "e2e/daemon.hpp"

namespace corvd::testing {

// The built one, or CORVD_BENCH_PROGRAM (another build, for a baseline measured in the same run).
inline std::string BenchProgram() {
  const char* other = std::getenv("CORVD_BENCH_PROGRAM");
  return other && *other ? std::string(other) : CorvdPath();
}

}  // namespace corvd::testing
