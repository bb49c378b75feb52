#pragma once
// The session's own ~/.cache (and ~/.npm, the same way). Caches hold what programs outside run later (pre-commit's hook
// environments, browsers, corepack's package managers, compiled Go packages), so the agent may
// not write the user's; but a warm cache is worth reading. `corvd _sandbox-cache` makes a user
// and mount namespace of its own, mounts an overlay there (the user's ~/.cache below, the
// session's layer folder above, so the agent reads what is there and its writes land in the
// layer), binds the kept caches back over it, and becomes bwrap, whose sandbox is made from that
// view. Nothing of this reaches the user's own mount namespace. Where the kernel cannot layer
// the folder, the agent gets an empty cache of its own instead.
#include <string>
#include <vector>

#include "sandbox/sandbox.hpp"

namespace corvd::sandbox {

// The command line that starts bwrap (and its arguments, appended by the caller) through
// `_sandbox-cache`.
std::vector<std::string> CachePrepArgs(const std::string& self, const Confinement& c, const std::string& bwrap);

// `corvd _sandbox-cache [--home H --home-layer L [--through T]...] [--folder F [--layer L]
// [--keep K]...]... -- PROGRAM ARGS...`: layers the home folder (home_layer.hpp), mounts each
// folder (its layer folder is made when missing) and becomes the program. Returns 1 on a failure (nothing
// is started then: the real cache must never be handed in writable).
int RunCachePrep(const std::vector<std::string>& args);

// Removes a layer folder, whatever modes the overlay left in it (its work folder has none).
void RemoveLayer(const std::string& folder);

// What a program outside runs from a cache below ~/.cache, by the cache's first folder there
// ("pre-commit" for ~/.cache/pre-commit/repoX): a kept cache's writes run outside the sandbox.
// "" for a cache not known to hold code.
std::string CodeInCache(const std::string& relative);

}  // namespace corvd::sandbox
