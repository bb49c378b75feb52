#pragma once
// The launcher's side of the agent's terminal. The user's terminal stays out of the sandbox: the
// agent gets a terminal of the sandbox's own on the standard streams that are terminals, and
// this relay copies between its main side and the user's terminal. Typed keys are read from
// standard input only, and only while it is our controlling terminal and we are its foreground
// process group, with the terminal in raw mode meanwhile (the agent's terminal then does the
// line editing, Ctrl-C and job control): a background exec waits like any background job, and
// what is typed for another program is never read. The user's terminal's settings are ours to
// change only while we are its foreground; they are put back on every way out. The agent's
// output goes to the first of standard output, standard error and standard input that is a
// terminal; the window size follows the user's.
#include <thread>
#include <vector>

#include "base/error.hpp"
#include "base/fd.hpp"

namespace corvd::sandbox {

// The standard streams (0, 1, 2) that are terminals.
std::vector<int> TerminalStreams();

// The main side of the sandbox's terminal, as _sandbox-init sent it over the socket fd before it
// said it runs; an error when none came.
base::Result<base::UniqueFd> ReceiveTerminal(int fd);

class TerminalRelay {
 public:
  // Takes the terminal's main side (its window size is set before this returns) and errFd, the
  // read end of what the sandbox writes to standard error before the agent has its terminal (-1
  // for none), and starts relaying.
  TerminalRelay(base::UniqueFd main, int errFd);
  // Finish, when not called yet.
  ~TerminalRelay();
  TerminalRelay(const TerminalRelay&) = delete;
  TerminalRelay& operator=(const TerminalRelay&) = delete;

  // Once the sandbox has ended: passes on what the agent wrote last, puts the user's terminal
  // back as it was, and stops.
  void Finish();

 private:
  void Run();

  base::UniqueFd main_;
  int errFd_;
  base::UniqueFd stop_;  // an eventfd that Finish signals
  std::jthread thread_;
};

}  // namespace corvd::sandbox
