// The relay between the user's terminal, held only here, and the main side of the terminal the
// agent runs on inside the sandbox. Bytes are copied as they come; the line discipline of the
// sandbox's terminal makes Ctrl-C, Ctrl-Z and echo the agent's own.
#include "sandbox/terminal_relay.hpp"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>

#include "sandbox/pass_descriptors.hpp"

namespace corvd::sandbox {

namespace {

// Signals reach the relay's thread through a pipe; a handler may do nothing more.
std::atomic<int> gWakeFd{-1};

void Wake(int sig) {
  const int saved = errno;
  const int fd = gWakeFd.load();
  if (fd >= 0) {
    const unsigned char b = static_cast<unsigned char>(sig);
    (void)!::write(fd, &b, 1);
  }
  errno = saved;
}

// Writes all of it to a blocking descriptor (the user's terminal drains by itself).
bool WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

void CopyWindowSize(int from, int to) {
  winsize ws{};
  if (from >= 0 && ::ioctl(from, TIOCGWINSZ, &ws) == 0) (void)::ioctl(to, TIOCSWINSZ, &ws);
}

// The terminal we read typed keys from: standard input, when it is a terminal.
int InputTerminal() {
  return ::isatty(STDIN_FILENO) ? STDIN_FILENO : -1;
}

// Where the agent's output goes.
int OutputTerminal() {
  for (int fd : {STDOUT_FILENO, STDERR_FILENO, STDIN_FILENO})
    if (::isatty(fd)) return fd;
  return -1;
}

// True while we are the foreground process group of fd, our controlling terminal.
bool Foreground(int fd) {
  return fd >= 0 && ::tcgetpgrp(fd) == ::getpgrp();
}

// The input terminal in raw mode while we are its foreground. The settings it had first are the
// ones put back: whatever the shell does with them while we are stopped is its own.
class RawMode {
 public:
  explicit RawMode(int fd) : fd_(fd) {}
  bool Active() const { return active_; }
  void Enter() {
    if (active_ || !Foreground(fd_)) return;
    if (!saved_ && ::tcgetattr(fd_, &original_) == 0) saved_ = true;
    if (!saved_) return;
    termios raw = original_;
    ::cfmakeraw(&raw);
    active_ = ::tcsetattr(fd_, TCSANOW, &raw) == 0;  // what was typed ahead stays
  }
  // Another group holds the terminal now: its settings are not ours to touch (we would be
  // stopped for trying).
  void Leave() {
    if (active_ && Foreground(fd_)) (void)::tcsetattr(fd_, TCSADRAIN, &original_);
    active_ = false;
  }

 private:
  int fd_;
  termios original_{};
  bool saved_ = false;
  bool active_ = false;
};

constexpr int kHandled[] = {SIGWINCH, SIGCONT, SIGTSTP};
struct sigaction gOld[3];

}  // namespace

std::vector<int> TerminalStreams() {
  std::vector<int> out;
  for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO})
    if (::isatty(fd)) out.push_back(fd);
  return out;
}

base::Result<base::UniqueFd> ReceiveTerminal(int fd) {
  auto fds = ReceiveDescriptors(fd, 1, MSG_DONTWAIT);
  if (fds.empty()) return std::unexpected(base::Error("sandbox: the sandbox's terminal did not come"));
  if (!::isatty(fds[0].Get())) return std::unexpected(base::Error("sandbox: the sandbox's terminal is no terminal"));
  return std::move(fds[0]);
}

TerminalRelay::TerminalRelay(base::UniqueFd main, int errFd)
    : main_(std::move(main)), errFd_(errFd), stop_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  // The agent sees the user's window size from its first instruction.
  const int in = InputTerminal();
  CopyWindowSize(in >= 0 ? in : OutputTerminal(), main_.Get());
  // Without typed keys the user's terminal is never made raw, so it turns line feeds into CR LF
  // itself: the agent's terminal passes its output on as written, or each line would end twice
  // translated ("\r\r\n"). (With typed keys the user's terminal is raw and the agent's translates.)
  if (in < 0)
    if (termios t{}; ::tcgetattr(main_.Get(), &t) == 0) {
      t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
      (void)::tcsetattr(main_.Get(), TCSANOW, &t);
    }
  (void)::fcntl(main_.Get(), F_SETFL, ::fcntl(main_.Get(), F_GETFL) | O_NONBLOCK);
  thread_ = std::jthread([this] { Run(); });
}

TerminalRelay::~TerminalRelay() {
  Finish();
}

void TerminalRelay::Finish() {
  if (!thread_.joinable()) return;
  const uint64_t one = 1;
  (void)!::write(stop_.Get(), &one, sizeof one);
  thread_.join();
}

void TerminalRelay::Run() {
  const int in = InputTerminal(), out = OutputTerminal();
  const int sizeFrom = in >= 0 ? in : out;
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) return;
  base::UniqueFd wakeRead(wake[0]), wakeWrite(wake[1]);
  gWakeFd = wakeWrite.Get();
  struct sigaction sa {};
  sa.sa_handler = Wake;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (size_t i = 0; i < std::size(kHandled); ++i) ::sigaction(kHandled[i], &sa, &gOld[i]);

  RawMode raw(in);
  std::string toAgent;  // typed bytes the agent's terminal has not taken yet
  bool inOpen = in >= 0, mainOpen = true, errOpen = errFd_ >= 0, stopping = false;
  char buf[16384];
  for (;;) {
    const bool foreground = Foreground(in);
    if (foreground && !stopping) raw.Enter();
    if (!foreground) raw.Leave();
    const bool reading = raw.Active() && inOpen && !stopping && toAgent.size() < (1u << 20);
    pollfd p[5] = {{wakeRead.Get(), POLLIN, 0},
                   {stop_.Get(), POLLIN, 0},
                   {reading ? in : -1, POLLIN, 0},
                   {mainOpen ? main_.Get() : -1, static_cast<short>(POLLIN | (toAgent.empty() ? 0 : POLLOUT)), 0},
                   {errOpen ? errFd_ : -1, POLLIN, 0}};
    // Once the sandbox has ended, what it wrote last is read until nothing more comes. In the
    // background, becoming the foreground is noticed without a signal too.
    const int timeout = stopping ? 200 : (in >= 0 && !foreground) ? 250 : -1;
    const int ready = ::poll(p, 5, timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (ready == 0 && stopping) break;
    if (p[0].revents) {
      unsigned char sigs[64];
      ssize_t n;
      while ((n = ::read(wakeRead.Get(), sigs, sizeof sigs)) > 0)
        for (ssize_t i = 0; i < n; ++i) {
          if (sigs[i] == SIGTSTP) {
            // Stopped from outside: the terminal goes back to the user meanwhile.
            raw.Leave();
            ::raise(SIGSTOP);
          }
          CopyWindowSize(sizeFrom, main_.Get());
        }
    }
    if (p[1].revents) stopping = true;
    if (p[2].revents) {
      ssize_t n = ::read(in, buf, sizeof buf);
      if (n > 0)
        toAgent.append(buf, static_cast<size_t>(n));
      else if (n == 0 || (errno != EINTR && errno != EAGAIN))
        inOpen = false;
    }
    if (mainOpen && !toAgent.empty() && (p[3].revents & POLLOUT)) {
      ssize_t w = ::write(main_.Get(), toAgent.data(), toAgent.size());
      if (w > 0) toAgent.erase(0, static_cast<size_t>(w));
    }
    if (mainOpen && (p[3].revents & (POLLIN | POLLHUP | POLLERR))) {
      ssize_t n = ::read(main_.Get(), buf, sizeof buf);
      if (n > 0) {
        if (out >= 0 && !WriteAll(out, buf, static_cast<size_t>(n))) inOpen = false;
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        mainOpen = false;  // every holder of the agent's terminal has closed it
      }
    }
    if (errOpen && p[4].revents) {
      ssize_t n = ::read(errFd_, buf, sizeof buf);
      if (n > 0)
        (void)WriteAll(STDERR_FILENO, buf, static_cast<size_t>(n));
      else if (n == 0 || (errno != EINTR && errno != EAGAIN))
        errOpen = false;
    }
    if (stopping && !mainOpen && !errOpen) break;
  }
  raw.Leave();
  for (size_t i = 0; i < std::size(kHandled); ++i) ::sigaction(kHandled[i], &gOld[i], nullptr);
  gWakeFd = -1;
}

}  // namespace corvd::sandbox
