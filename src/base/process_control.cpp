// Waiting for, signalling, feeding and stopping a started child.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "base/child_watch.hpp"
#include "base/process.hpp"

namespace corvd::base {

namespace {

ExitStatus FromWaitStatus(int ws) {
  ExitStatus st;
  if (WIFEXITED(ws))
    st.code = WEXITSTATUS(ws);
  else if (WIFSIGNALED(ws))
    st.signal = WTERMSIG(ws);
  return st;
}

}  // namespace

Process::~Process() {
  if (pid_ <= 0 || detached_) return;
  if (!Exited()) {
    (void)Kill();
    (void)Wait();
  }
}

Status Process::TryReapLocked() {
  for (;;) {
    int ws = 0;
    pid_t r = ::waitpid(pid_, &ws, WNOHANG);
    if (r == pid_) {
      status_ = FromWaitStatus(ws);
      return Ok();
    }
    if (r == 0) return Ok();
    if (errno == EINTR) continue;
    return std::unexpected(ErrnoError("wait", errno));
  }
}

Result<std::optional<ExitStatus>> Process::WaitUntil(std::optional<std::chrono::steady_clock::time_point> deadline) {
  using namespace std::chrono;
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (!status_) {
        if (auto st = TryReapLocked(); !st) return std::unexpected(st.error());
      }
      if (status_) return status_;
    }
    int timeoutMs = -1;
    if (deadline) {
      auto left = *deadline - steady_clock::now();
      if (left <= nanoseconds::zero()) return std::optional<ExitStatus>();
      timeoutMs = static_cast<int>(ceil<milliseconds>(left).count());
    }
    if (pidfd_) {
      pollfd pfd{pidfd_.Get(), POLLIN, 0};
      ::poll(&pfd, 1, timeoutMs);  // EINTR or a wake-up: check again
    } else {
      // No pidfd on this kernel: check again a little later.
      int step = timeoutMs < 0 ? 10 : std::min(timeoutMs, 10);
      std::this_thread::sleep_for(milliseconds(step));
    }
  }
}

Result<ExitStatus> Process::Wait() {
  auto st = WaitUntil(std::nullopt);
  if (!st) return std::unexpected(st.error());
  return **st;
}

Result<ExitStatus> Process::Wait(const Context& ctx) {
  using namespace std::chrono;
  for (;;) {
    if (auto err = ctx.Err()) return std::unexpected(*err);
    // Short slices keep a cancelled wait prompt without another wake-up channel.
    auto slice = steady_clock::now() + 50ms;
    if (auto remaining = ctx.Remaining()) slice = std::min(slice, steady_clock::now() + *remaining);
    auto st = WaitUntil(slice);
    if (!st) return std::unexpected(st.error());
    if (*st) return **st;
  }
}

Result<std::optional<ExitStatus>> Process::WaitFor(std::chrono::nanoseconds d) {
  return WaitUntil(std::chrono::steady_clock::now() + d);
}

std::optional<ExitStatus> Process::Exited() {
  std::lock_guard lock(mu_);
  if (!status_) (void)TryReapLocked();
  return status_;
}

Status Process::Signal(int sig) {
  std::lock_guard lock(mu_);
  // Until reaped, the child's pid (and so its group id) cannot be reused.
  if (status_ || detached_) return Ok();
  if (ownGroup_ && ::kill(-pid_, sig) == 0) return Ok();
  if (::kill(pid_, sig) != 0 && errno != ESRCH) return std::unexpected(ErrnoError("kill", errno));
  return Ok();
}

Status Process::Kill() {
  return Signal(SIGKILL);
}
Status Process::Terminate() {
  return Signal(SIGTERM);
}

Status Process::WriteStdin(std::string_view data) {
  std::lock_guard lock(stdinMu_);
  if (!stdin_) return Fail("write: standard input is closed");
  return WriteAll(stdin_.Get(), data);
}

void Process::CloseStdin() {
  std::lock_guard lock(stdinMu_);
  stdin_.Reset();
}

Result<ExitStatus> Process::CloseWithTimeout(std::chrono::nanoseconds d, std::chrono::nanoseconds grace) {
  // A writer blocked on a full pipe holds the lock; the child is then killed below, the
  // writer fails and the pipe is closed after that.
  std::unique_lock stdinLock(stdinMu_, std::try_to_lock);
  if (stdinLock.owns_lock()) {
    stdin_.Reset();
    stdinLock.unlock();
  }
  auto st = WaitFor(d);
  if (!st) return std::unexpected(st.error());
  if (!*st && grace.count() > 0) {
    if (auto t = Terminate(); !t) return std::unexpected(t.error());
    st = WaitFor(grace);
    if (!st) return std::unexpected(st.error());
  }
  if (!*st) {
    if (auto k = Kill(); !k) return std::unexpected(k.error());
    auto done = Wait();
    if (!done) return done;
    st = std::optional<ExitStatus>(*done);
  }
  CloseStdin();
  return **st;
}

void Process::Detach() {
  std::lock_guard lock(mu_);
  if (detached_ || status_ || pid_ <= 0) return;
  detached_ = true;
  UnwatchChild(watcher_);
  // Detached on purpose: the reaper holds only the pid, not the Process, and ends by itself when
  // the child exits; the child may outlive us all (a browser), so nothing could wait for it.
  std::thread([pid = pid_] {
    int ws = 0;
    while (::waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

Result<ProcessOutput> Process::Communicate(std::string_view input, std::size_t maxBytes) {
  ProcessOutput result;
  std::unique_lock stdinLock(stdinMu_);
  if (stdin_ && input.empty()) stdin_.Reset();
  if (stdin_) ::fcntl(stdin_.Get(), F_SETFL, ::fcntl(stdin_.Get(), F_GETFL) | O_NONBLOCK);
  bool outOpen = stdout_.Valid(), errOpen = stderr_.Valid();
  char buf[65536];
  while (stdin_ || outOpen || errOpen) {
    pollfd fds[3];
    nfds_t n = 0;
    int inIdx = -1, outIdx = -1, errIdx = -1;
    if (stdin_) fds[inIdx = static_cast<int>(n++)] = {stdin_.Get(), POLLOUT, 0};
    if (outOpen) fds[outIdx = static_cast<int>(n++)] = {stdout_.Get(), POLLIN, 0};
    if (errOpen) fds[errIdx = static_cast<int>(n++)] = {stderr_.Get(), POLLIN, 0};
    if (::poll(fds, n, -1) < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(ErrnoError("poll", errno));
    }
    if (inIdx >= 0 && fds[inIdx].revents != 0) {
      ssize_t w = ::write(stdin_.Get(), input.data(), input.size());
      if (w > 0) input.remove_prefix(static_cast<std::size_t>(w));
      // A child that stops reading early (EPIPE) just does not get the rest.
      bool failed = w < 0 && errno != EAGAIN && errno != EINTR;
      if (input.empty() || failed) stdin_.Reset();
    }
    auto drain = [&](int idx, int fd, std::string& into, bool& open) -> Status {
      if (idx < 0 || fds[idx].revents == 0) return Ok();
      ssize_t r = ::read(fd, buf, sizeof buf);
      if (r < 0) {
        if (errno == EINTR || errno == EAGAIN) return Ok();
        return std::unexpected(ErrnoError("read", errno));
      }
      if (r == 0) {
        open = false;
        return Ok();
      }
      if (into.size() + static_cast<std::size_t>(r) > maxBytes) return Failf("read: output exceeds {} bytes", maxBytes);
      into.append(buf, static_cast<std::size_t>(r));
      return Ok();
    };
    if (auto st = drain(outIdx, stdout_.Get(), result.out, outOpen); !st) return std::unexpected(st.error());
    if (auto st = drain(errIdx, stderr_.Get(), result.err, errOpen); !st) return std::unexpected(st.error());
  }
  return result;
}

}  // namespace corvd::base
