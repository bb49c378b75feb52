#pragma once
// The daemon's stop signal: a context cancelled by the first SIGINT or SIGTERM.
#include <thread>

#include "base/context.hpp"

namespace corvd::cmd {

class StopSignal {
 public:
  // Blocks SIGINT and SIGTERM in this thread (and so in every thread started after it) and
  // waits for them on a thread of its own. Call before starting any other thread.
  StopSignal();
  // Ends the waiting thread (when no signal came) and joins it.
  ~StopSignal();
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;
  const base::Context& Context() const { return ctx_; }
  // Restores the default handling in the calling thread: a further signal ends the process at once.
  void Unsubscribe();

 private:
  base::Context ctx_;
  base::CancelFunc cancel_;
  bool subscribed_ = true;
  std::jthread waiter_;
};

}  // namespace corvd::cmd
