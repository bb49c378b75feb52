#pragma once
// The process's own resource limits. The daemon keeps a session connection (pipes, sockets,
// a child program) per client session, so the usual soft limit of 1,024 open files is far too
// small for it; the hard limit is what the administrator allows.
#include <cstdint>

#include "base/error.hpp"

namespace corvd::platform {

struct OpenFileLimit {
  uint64_t soft = 0;
  uint64_t hard = 0;
};

base::Result<OpenFileLimit> GetOpenFileLimit();
// Raises the soft open-file limit to the hard limit (no change when it is there already);
// returns the limits now in force.
base::Result<OpenFileLimit> RaiseOpenFileLimit();

}  // namespace corvd::platform
