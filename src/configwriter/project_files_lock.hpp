#pragma once
// The project files have three writers that run on background tasks of their own: the project
// sync, the ruleset injection and the cleaning that follows an eject or the last server of a
// client. Each decides what to write from what it reads of the file and of the store's record,
// so one runs at a time: a writer that read the file before another changed it would otherwise
// write back from its stale reading (a file made by one, recorded as found by the other, stays
// behind once both have taken their entries out).
#include <mutex>

namespace corvd::configwriter {

std::mutex& ProjectFilesLock();

}  // namespace corvd::configwriter
