#pragma once
// A transport that handles a bounded number of one session's messages at once gives each of
// them a place. A message about to wait a long time for something outside the session (a
// person's decision on a call held for approval) gives its place up first, so that the
// session's other messages go on meanwhile; it still runs to its end on its own thread.
#include <functional>

#include "base/context.hpp"

namespace corvd::mcp {

// giveUp: frees the place of the message handled under the returned context; false when the
// transport keeps it (too many of the session's messages wait already).
base::Context WithHandlerPlace(const base::Context& ctx, std::function<bool()> giveUp);

// Gives the place of ctx's message up; false when it has none or the transport keeps it.
// Giving it up twice is the same as once.
bool GiveUpHandlerPlace(const base::Context& ctx);

}  // namespace corvd::mcp
