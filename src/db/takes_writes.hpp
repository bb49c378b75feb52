#pragma once
// Whether the store takes a write at this moment, asked without waiting: a writer that nobody
// waits for asks before it takes the write connection, so that it never holds that connection
// for the busy timeout while another process keeps the store's write lock.
#include <chrono>

#include "base/context.hpp"

namespace corvd::db {

class Pool;

// True when the write lock could be taken now (it is taken and given back at once); false while
// another connection holds it, the pool's connection stays busy past a short wait, or the pool
// refuses (closed, damaged).
bool TakesWritesNow(const base::Context& ctx, Pool& write);

// Sets how long the pool's open connection waits for another connection's lock: a start that
// found the store locked sets it to nothing, so that its writes fail at once (and are done again
// later) instead of waiting the busy timeout each; a negative wait gives back the pool's own.
void SetBusyWait(const base::Context& ctx, Pool& write, std::chrono::milliseconds wait);

}  // namespace corvd::db
