#pragma once
// The bounds on setting upstreams up, shared by the set that does it, its callers and the
// gateway's dependencies.
#include <chrono>
#include <cstddef>

namespace corvd::gateway {

// How long setting one upstream up may take: a package runner's first start downloads the
// package (a minute or more on a slow line) before the server answers.
inline constexpr std::chrono::seconds kSetupTimeout{150};
// How many upstreams the start sets up at once; the others wait their turn, unless a caller
// needs one first.
inline constexpr std::size_t kStartupSetupParallel = 8;
// A server whose set-up failed is tried again on a later call, at most one try at a time and
// not before a back-off that doubles from the first up to twelve times it.
inline constexpr std::chrono::seconds kRetryBackoffFirst{5};
// How long a caller waits for a server being set up before it is told the server is still
// starting: below the shim's own limit on one exchange.
inline constexpr std::chrono::seconds kCallerSetupWait{100};

}  // namespace corvd::gateway
