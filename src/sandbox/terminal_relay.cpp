// The relay between the user's terminal (in raw mode, held only by this process) and the
// terminal the agent runs on inside the sandbox. Bytes are copied as they come; the line
// discipline of the sandbox's terminal makes Ctrl-C, Ctrl-Z and echo the agent's own.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "sandbox/sandbox.hpp"

namespace corvd::sandbox {

namespace {

std::atomic<int> gWakeFd{-1};

void Wake(int) {
  const int saved = errno;
  int fd = gWakeFd.load();
  if (fd >= 0) (void)!::write(fd, "w", 1);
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
  if (::ioctl(from, TIOCGWINSZ, &ws) == 0) (void)::ioctl(to, TIOCSWINSZ, &ws);
}

int StatusOf(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 1;
}

}  // namespace

int RelayTerminal(int mainFd, int child) {
  const int in = STDIN_FILENO;
  // The agent's output goes where the user sees it: standard output when that is a terminal.
  const int out = ::isatty(STDOUT_FILENO) ? STDOUT_FILENO : ::isatty(STDERR_FILENO) ? STDERR_FILENO : STDIN_FILENO;
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) return 1;
  gWakeFd = wake[1];
  struct sigaction sa {};
  sa.sa_handler = Wake;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGCHLD, &sa, nullptr);
  ::sigaction(SIGWINCH, &sa, nullptr);
  // Signals for the session (the launcher passes SIGTERM and SIGHUP to every process of the
  // sandbox) are the agent's to act on; the relay ends when it does.
  ::signal(SIGTERM, SIG_IGN);
  ::signal(SIGHUP, SIG_IGN);
  ::signal(SIGPIPE, SIG_IGN);
  (void)::fcntl(mainFd, F_SETFL, ::fcntl(mainFd, F_GETFL) | O_NONBLOCK);
  // A first wake-up takes the window size over and sees a child that ended already.
  Wake(0);

  std::string toAgent;  // typed bytes the agent's terminal has not taken yet
  bool inOpen = true, mainOpen = true;
  int status = 0;
  bool ended = false;
  char buf[16384];
  while (!ended) {
    pollfd p[3] = {{wake[0], POLLIN, 0},
                   {inOpen && toAgent.size() < (1u << 20) ? in : -1, POLLIN, 0},
                   {mainOpen ? mainFd : -1, static_cast<short>(POLLIN | (toAgent.empty() ? 0 : POLLOUT)), 0}};
    if (::poll(p, 3, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (p[0].revents) {
      while (::read(wake[0], buf, sizeof buf) > 0) {
      }
      CopyWindowSize(in, mainFd);
      int st = 0;
      if (::waitpid(child, &st, WNOHANG) == child) {
        status = StatusOf(st);
        ended = true;
      }
    }
    if (p[1].revents) {
      ssize_t n = ::read(in, buf, sizeof buf);
      if (n > 0)
        toAgent.append(buf, static_cast<size_t>(n));
      else if (n == 0 || (errno != EINTR && errno != EAGAIN))
        inOpen = false;
    }
    if (mainOpen && !toAgent.empty() && (p[2].revents & POLLOUT)) {
      ssize_t w = ::write(mainFd, toAgent.data(), toAgent.size());
      if (w > 0) toAgent.erase(0, static_cast<size_t>(w));
    }
    if (mainOpen && (p[2].revents & (POLLIN | POLLHUP | POLLERR))) {
      ssize_t n = ::read(mainFd, buf, sizeof buf);
      if (n > 0) {
        if (!WriteAll(out, buf, static_cast<size_t>(n))) inOpen = false;
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        mainOpen = false;  // every holder of the agent's terminal has closed it
      }
    }
  }
  // What the agent wrote before it ended still reaches the user.
  while (mainOpen) {
    ssize_t n = ::read(mainFd, buf, sizeof buf);
    if (n <= 0 || !WriteAll(out, buf, static_cast<size_t>(n))) break;
  }
  gWakeFd = -1;
  return ended ? status : 1;
}

}  // namespace corvd::sandbox
