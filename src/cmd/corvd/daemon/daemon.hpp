#pragma once
// The daemon's root: takes the data folder and its lock, subscribes to the stop signal, starts
// its components in order, serves until the signal, then stops them in reverse order.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "cmd/corvd/serve.hpp"
#include "cmd/corvd/stop_signal.hpp"

namespace corvd::cmd {

class Daemon {
 public:
  explicit Daemon(DaemonFlags flags);
  ~Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // The whole life of the daemon; returns the exit status.
  int Run();

 private:
  struct Components;

  // Holds the singleton lock and the log file; both go last, after everything else.
  struct Instance {
    std::function<void()> unlock;
    Instance(const Instance&) = delete;
    Instance& operator=(const Instance&) = delete;
    explicit Instance(std::function<void()> u) : unlock(std::move(u)) {}
    ~Instance();
  };

  DaemonFlags flags_;
  std::optional<Instance> instance_;
  std::optional<StopSignal> signal_;
  std::unique_ptr<Components> components_;
};

}  // namespace corvd::cmd
