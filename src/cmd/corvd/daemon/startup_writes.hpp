#pragma once
// StartupWrites: the start-up's writes when another process holds the store's write lock at
// the start. Nobody is kept waiting for them: the start goes on with writes that fail at once
// instead of waiting the busy timeout each (every such step is optional and says so), and the
// steps whose writes matter (the seeding, the discovery's repairs, the sweeps) are run again
// in the background, in their order, once the store takes writes. When the store takes writes
// at the start, each step runs once, in place, as always.
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/lifecycle.hpp"
#include "cmd/corvd/daemon/store.hpp"

namespace corvd::cmd {

class StartupWrites : public base::Component {
 public:
  using Step = std::function<void(const base::Context&)>;

  StartupWrites(base::Lifecycle& lifecycle, const StoreComponent& store) : Component(lifecycle), store_(store) {}
  ~StartupWrites() override { Stop({}); }
  // Asks the store whether it takes writes now; when it does not, the writes of the steps
  // after this one fail at once until Settle.
  base::Status Start(const base::Context& ctx) override;
  // Ends the background run (a step under way finishes); once only.
  void Stop(Deadline) override;

  // Runs the step now, and once more in the background when the start found the store locked.
  void Run(const base::Context& ctx, std::string name, Step step);
  // Queues the step to run in the background only, when the start found the store locked.
  void Later(std::string name, Step step);
  bool Locked() const { return locked_; }
  // The start-up's own writes are over: writes wait the busy timeout again, and the steps to run
  // again start as soon as the store takes writes.
  void Settle(const base::Context& ctx);
  // True while steps wait to be run again.
  bool Pending() const;

 private:
  void runAgain(std::stop_token stop);

  const StoreComponent& store_;
  bool locked_ = false;
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, Step>> again_;
  std::jthread thread_;
};

}  // namespace corvd::cmd
