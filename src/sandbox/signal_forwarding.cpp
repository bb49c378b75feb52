/*
 * Turns signals into bytes on a pipe, whose write end the handler finds in a process-wide atomic.
 * Handlers are installed through Replace, which keeps what the destructor puts back.
 */
#include "sandbox/signal_forwarding.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

namespace corvd::sandbox {

namespace {

// A handler may do nothing more than write the byte.
std::atomic<int> gSignalPipe{-1};

void OnSignal(int sig) {
  // The signal may land between a failed call and its errno check, and write can overwrite errno.
  const int saved = errno;
  if (const int fd = gSignalPipe.load(); fd >= 0) {
    const auto b = static_cast<unsigned char>(sig);
    (void)!::write(fd, &b, 1);
  }
  errno = saved;
}

}  // namespace

base::Result<std::unique_ptr<SignalForwarding>> SignalForwarding::Install() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(base::Error("sandbox: pipe failed"));
  std::unique_ptr<SignalForwarding> f(new SignalForwarding(base::UniqueFd(fds[0]), base::UniqueFd(fds[1])));
  // Set before the handlers go in, so that the first signal already finds the pipe.
  gSignalPipe = f->write_.Get();
  f->Replace(SIGTERM, OnSignal);
  f->Replace(SIGHUP, OnSignal);
  return f;
}

SignalForwarding::~SignalForwarding() {
  // Handlers go back before the pipe closes: the descriptors are members, destroyed after this
  // body.
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) ::sigaction(it->first, &it->second, nullptr);
  gSignalPipe = -1;
}

void SignalForwarding::IgnoreInterrupts() {
  Replace(SIGINT, SIG_IGN);
  Replace(SIGQUIT, SIG_IGN);
}

void SignalForwarding::ForwardInterrupts() {
  Replace(SIGINT, OnSignal);
  Replace(SIGQUIT, OnSignal);
}

void SignalForwarding::Replace(int sig, void (*handler)(int)) {
  struct sigaction with {};
  with.sa_handler = handler;
  sigemptyset(&with.sa_mask);
  struct sigaction old {};
  ::sigaction(sig, &with, &old);
  // After IgnoreInterrupts, ForwardInterrupts finds SIG_IGN as SIGINT's old handler; saving that
  // too would be pointless, as the first entry holds the caller's.
  const bool seen = std::any_of(saved_.begin(), saved_.end(), [sig](const auto& s) { return s.first == sig; });
  if (!seen) saved_.emplace_back(sig, old);
}

}  // namespace corvd::sandbox
