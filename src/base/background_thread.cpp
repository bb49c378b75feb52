/*
 * Switches just the calling thread to SCHED_BATCH, which requires priority zero.
 */
#include "base/background_thread.hpp"

#include <sched.h>

namespace corvd::base {

bool MarkBackgroundThread() {
  sched_param p{};
  p.sched_priority = 0;
  return ::sched_setscheduler(0, SCHED_BATCH, &p) == 0;
}

}  // namespace corvd::base
