/*
 * Reads the process's open-file limit and lifts its soft value to the hard one.
 */
#include "platform/limits.hpp"

#include <sys/resource.h>

#include <cerrno>
#include <cstring>

namespace corvd::platform {

base::Result<OpenFileLimit> GetOpenFileLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return base::Failf("getrlimit: {}", std::strerror(errno));
  return OpenFileLimit{static_cast<uint64_t>(rl.rlim_cur), static_cast<uint64_t>(rl.rlim_max)};
}

base::Result<OpenFileLimit> RaiseOpenFileLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return base::Failf("getrlimit: {}", std::strerror(errno));
  if (rl.rlim_cur != rl.rlim_max) {
    // A process may raise its soft limit as far as the hard one without privilege; rlim_max is
    // passed back unchanged.
    rl.rlim_cur = rl.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &rl) != 0)
      return base::Failf("raise open-file limit to {}: {}", static_cast<uint64_t>(rl.rlim_max), std::strerror(errno));
  }
  // Asks the kernel again instead of returning rl.
  return GetOpenFileLimit();
}

}  // namespace corvd::platform
