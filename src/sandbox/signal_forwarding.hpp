#pragma once
// The launcher's signal forwarding while a sandbox runs: the ending signals are written as one
// byte each to a pipe its watcher reads and passes on to the sandbox. It lives exactly as long
// as one start, whichever way the start ends: the destructor puts back every handler it
// replaced, so a start that fails leaves no handler writing to a closed pipe.
#include <signal.h>

#include <memory>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/fd.hpp"

namespace corvd::sandbox {

class SignalForwarding {
 public:
  // Forwards SIGTERM and SIGHUP from now on. An error, and nothing changed, when the pipe
  // cannot be made. One forwarding at a time per process.
  static base::Result<std::unique_ptr<SignalForwarding>> Install();
  ~SignalForwarding();
  SignalForwarding(const SignalForwarding&) = delete;
  SignalForwarding& operator=(const SignalForwarding&) = delete;

  // The end the watcher reads: one byte per signal, its number.
  int ReadFd() const { return read_.Get(); }
  // While bwrap starts, SIGINT and SIGQUIT are ignored: it inherits them so (a handler would not
  // be inherited), and one interrupt must not end the sandbox under the agent.
  void IgnoreInterrupts();
  // Once bwrap runs: they are forwarded like the others.
  void ForwardInterrupts();

 private:
  SignalForwarding(base::UniqueFd read, base::UniqueFd write) : read_(std::move(read)), write_(std::move(write)) {}
  void Replace(int sig, void (*handler)(int));

  base::UniqueFd read_, write_;
  // Each signal's handler from before its first replacement, in the order replaced.
  std::vector<std::pair<int, struct sigaction>> saved_;
};

}  // namespace corvd::sandbox
