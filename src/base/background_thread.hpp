#pragma once
// Background threads (batch writers, sweepers) run under the batch scheduling policy: when one
// wakes it does not take the CPU from a thread serving a request, which would otherwise wait
// for the background work (a database commit, say) to finish its time slice.
namespace corvd::base {

// Puts the calling thread under the batch policy; false when the system refused.
bool MarkBackgroundThread();

}  // namespace corvd::base
