#pragma once
// Children that end with us. A child we start must not outlive us however we end, SIGKILL
// included, and neither may the programs it starts in turn (npx starts node, a shell starts
// its commands). The kernel's parent-death signal reaches only the direct child, and follows the
// thread that forked it rather than the process. So each child gets a watcher: a copy of this
// process, forked from one thread that lives as long as the program, that blocks until that
// thread ends and then asks the child's whole process group to end (SIGTERM), killing it after
// a short grace. A watcher ends by itself once what it watches is gone.
#include <sys/types.h>

namespace corvd::base {

// Watches target: a process group when group is true, else the one process. Returns the
// watcher's pid, or -1 when none could be started (the child then runs unwatched).
pid_t WatchChild(pid_t target, bool group);

// Lets a watched child outlive us: ends its watcher and leaves the child alone.
void UnwatchChild(pid_t watcher);

}  // namespace corvd::base
