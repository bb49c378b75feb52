#include "sandbox/socket_guard.hpp"

#include <fcntl.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <string>

#include "base/files.hpp"
#include "sandbox/pass_descriptors.hpp"
#include "sandbox/relay_loop.hpp"
#include "sandbox/socket_lookup.hpp"

#ifndef SYS_pidfd_open
#define SYS_pidfd_open 434
#endif
#ifndef SYS_pidfd_getfd
#define SYS_pidfd_getfd 438
#endif
#ifndef SYS_openat2
#define SYS_openat2 437
#endif

namespace corvd::sandbox {

namespace {

// A blocking connect that finds a Unix listener's queue full waits for room, as the kernel's own
// would: tried again after this, doubling up to the most.
constexpr auto kFirstRetry = std::chrono::microseconds(500);
constexpr auto kMostRetry = std::chrono::milliseconds(20);
// Waits in line past which those whose agent no longer waits are looked for (and again each
// time they have doubled): asking the kernel costs a walk of every pending notification.
constexpr size_t kSweepFrom = 64;
// A pidfd for a thread rather than its process (Linux 6.9); older kernels take the process.
constexpr unsigned kPidfdThread = O_EXCL;
// The agent and the guard hand over to each other on the same processor (Linux 6.6; ignored
// before): a connect then costs two switches rather than two wake-ups.
#ifndef SECCOMP_IOCTL_NOTIF_SET_FLAGS
#define SECCOMP_IOCTL_NOTIF_SET_FLAGS SECCOMP_IOW(4, __u64)
#endif
#ifndef SECCOMP_USER_NOTIF_FD_SYNC_WAKE_UP
#define SECCOMP_USER_NOTIF_FD_SYNC_WAKE_UP (1UL << 0)
#endif

int TgidOf(int tid) {
  auto status = base::ReadFile("/proc/" + std::to_string(tid) + "/status");
  if (!status) return -1;
  const auto at = status->find("\nTgid:");
  return at == std::string::npos ? -1 : std::atoi(status->c_str() + at + 6);
}

// A pidfd for the notifying thread: its descriptor table is the one the connect names. Where
// only the process can be had, its table is used; a thread with a table of its own then gets
// a connect on whatever that number is there, never one it did not ask for.
base::UniqueFd TaskPidfd(int tid) {
  base::UniqueFd fd(static_cast<int>(::syscall(SYS_pidfd_open, tid, kPidfdThread)));
  if (fd || errno != EINVAL) return fd;
  const int tgid = TgidOf(tid);
  return base::UniqueFd(tgid > 0 ? static_cast<int>(::syscall(SYS_pidfd_open, tgid, 0)) : -1);
}

}  // namespace

struct SocketGuard::Pending {
  uint64_t id = 0;
  int tid = 0;
  base::UniqueFd sock;  // the agent's socket, the same open file as its descriptor
  sockaddr_storage address{};
  socklen_t len = 0;
  base::UniqueFd target;  // for a path: the socket's file, as checked
};

// A connect that has to wait on a blocking socket: a TCP handshake under way, or a Unix
// listener's full queue. All of them wait in one loop (AsideLoop), however many there are. Those
// that wait for one listener's queue wait in line: only the first tries again (a blocking
// connect sleeps until there is room, and the others could not get in before it), so the loop
// wakes for the first of each line, not for each connect.
struct SocketGuard::Waiting {
  Pending p;
  bool handshake = false;
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  std::string line;  // a full queue's listener: its file's device and inode, or an abstract name
};

bool SocketGuardAvailable() {
  seccomp_notif_sizes sizes{};
  if (::syscall(SYS_seccomp, SECCOMP_GET_NOTIF_SIZES, 0, &sizes) != 0) return false;
  if (::syscall(SYS_pidfd_getfd, -1, 0, 0) == 0 || errno == ENOSYS) return false;
  if (::syscall(SYS_openat2, -1, "", nullptr, 0) == 0 || errno == ENOSYS) return false;
  return true;
}

bool PtraceLockedDown(const std::string& procSys) {
  auto scope = base::ReadFile(procSys + "/kernel/yama/ptrace_scope");
  return scope && std::atoi(scope->c_str()) >= 3;
}

base::Status SendGuardDescriptors(int channel, int listener, int diag) {
  if (auto st = SendDescriptors(channel, {listener, diag}); !st)
    return std::unexpected(base::Wrap("socket guard", st.error()));
  return base::Ok();
}

std::vector<SocketIdentity> SocketIdentities(const std::vector<std::string>& paths) {
  std::vector<SocketIdentity> out;
  for (const auto& p : paths) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) out.push_back({st.st_dev, st.st_ino});
  }
  return out;
}

size_t SocketGuard::Admit(int pid, const std::vector<std::string>& paths) {
  auto view = TaskView::Of(pid);
  if (!view) return 0;
  std::vector<SocketIdentity> found;
  for (const auto& p : paths) {
    auto file = view->Open(p);
    struct stat st {};
    if (file && ::fstat(file->Get(), &st) == 0 && S_ISSOCK(st.st_mode)) found.push_back({st.st_dev, st.st_ino});
  }
  std::lock_guard lock(allowedMu_);
  allowed_.insert(allowed_.end(), found.begin(), found.end());
  return found.size();
}

std::unique_ptr<SocketGuard> SocketGuard::Start(base::UniqueFd channel, std::vector<SocketIdentity> allowed) {
  // Each connect that waits holds two descriptors here (the agent's socket and its target).
  (void)RaiseDescriptorLimit();
  std::unique_ptr<SocketGuard> g(new SocketGuard);
  g->channel_ = std::move(channel);
  g->allowed_ = std::move(allowed);
  g->wake_ = base::UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  g->asideWake_ = base::UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  g->thread_ = std::jthread([p = g.get()](std::stop_token stop) { p->Serve(stop); });
  g->aside_ = std::jthread([p = g.get()] { p->AsideLoop(); });
  return g;
}

SocketGuard::~SocketGuard() {
  Stop();
}

void SocketGuard::Stop() {
  if (stopping_.exchange(true)) return;
  if (wake_) (void)!::eventfd_write(wake_.Get(), 1);
  if (thread_.joinable()) thread_.join();
  // The connects still waiting (a full queue, a peer that does not answer) are cut short.
  if (asideWake_) (void)!::eventfd_write(asideWake_.Get(), 1);
  if (aside_.joinable()) aside_.join();
  listener_.Reset();
}

void SocketGuard::Serve(std::stop_token stop) {
  // The listener and the diag socket, once _sandbox-init has loaded its filter; an end without
  // them is a sandbox that stopped before.
  {
    pollfd p[2] = {{channel_.Get(), POLLIN, 0}, {wake_.Get(), POLLIN, 0}};
    while (::poll(p, 2, -1) < 0)
      if (errno != EINTR) return;
    if (!(p[0].revents & (POLLIN | POLLHUP))) return;
    auto fds = ReceiveDescriptors(channel_.Get(), 2);
    if (fds.size() == 2) {
      listener_ = std::move(fds[0]);
      diag_ = std::move(fds[1]);
    }
    channel_.Reset();
    if (!listener_ || !diag_) return;
    (void)::ioctl(listener_.Get(), SECCOMP_IOCTL_NOTIF_SET_FLAGS, SECCOMP_USER_NOTIF_FD_SYNC_WAKE_UP);
  }
  while (!stop.stop_requested() && !stopping_) {
    pollfd p[2] = {{listener_.Get(), POLLIN, 0}, {wake_.Get(), POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (p[1].revents) return;
    // Every process under the filter has ended.
    if (p[0].revents & (POLLHUP | POLLERR | POLLNVAL)) return;
    if (!(p[0].revents & POLLIN)) continue;
    seccomp_notif req{};
    if (::ioctl(listener_.Get(), SECCOMP_IOCTL_NOTIF_RECV, &req) != 0) continue;  // gone meanwhile
    Pending pending;
    pending.id = req.id;
    pending.tid = static_cast<int>(req.pid);
    // The task must be the one that asked while we take hold of it: checked after each step
    // that names it by number.
    base::UniqueFd pidfd = TaskPidfd(pending.tid);
    if (!pidfd || ::ioctl(listener_.Get(), SECCOMP_IOCTL_NOTIF_ID_VALID, &req.id) != 0) {
      Finish(req.id, ESRCH);
      continue;
    }
    const uint64_t len = req.data.args[2];
    if (len > sizeof pending.address) {
      Finish(req.id, EINVAL);
      continue;
    }
    pending.len = static_cast<socklen_t>(len);
    // The address lives in the agent's memory: its pointer is only a number here.
    iovec local{&pending.address, len},
        remote{reinterpret_cast<void*>(req.data.args[1]), len};  // NOLINT(performance-no-int-to-ptr)
    if (len > 0 && ::process_vm_readv(pending.tid, &local, 1, &remote, 1, 0) != static_cast<ssize_t>(len)) {
      Finish(req.id, EFAULT);
      continue;
    }
    pending.sock = base::UniqueFd(
        static_cast<int>(::syscall(SYS_pidfd_getfd, pidfd.Get(), static_cast<int>(req.data.args[0]), 0)));
    if (!pending.sock) {
      Finish(req.id, errno == EBADF ? EBADF : EPERM);
      continue;
    }
    if (::ioctl(listener_.Get(), SECCOMP_IOCTL_NOTIF_ID_VALID, &req.id) != 0) continue;
    if (int err = Check(pending); err != 0)
      Finish(pending.id, err);
    else
      Attempt(std::move(pending));
  }
}

int SocketGuard::Check(Pending& p) {
  auto path = UnixPathOf(p.address, p.len);
  // Not a path: the kernel itself keeps the connection in the socket's own namespace.
  if (!path) return 0;
  auto view = TaskView::Of(p.tid);
  if (!view) return view.error();
  auto file = view->Open(*path);
  if (!file) return file.error();
  struct stat st {};
  // A socket made outside answers as a file that is no socket would.
  if (::fstat(file->Get(), &st) != 0 || !S_ISSOCK(st.st_mode)) return ECONNREFUSED;
  // A socket let through is the one the session was started with, wherever the path leads now.
  bool reachable = false;
  {
    const SocketIdentity id{st.st_dev, st.st_ino};
    std::lock_guard lock(allowedMu_);
    reachable = std::find(allowed_.begin(), allowed_.end(), id) != allowed_.end();
  }
  if (!reachable) {
    std::lock_guard lock(diagMu_);
    if (auto bound = BoundSockets(diag_.Get()))
      for (const auto& b : *bound)
        if (IsBoundFile(file->Get(), st, b, p.tid)) {
          reachable = true;
          break;
        }
  }
  if (!reachable) return ECONNREFUSED;
  p.target = std::move(*file);
  return 0;
}

int SocketGuard::ConnectOnce(const Pending& p) {
  if (!p.target) return ::connect(p.sock.Get(), reinterpret_cast<const sockaddr*>(&p.address), p.len) == 0 ? 0 : errno;
  // The very file checked, through our descriptor for it: a rename or a new socket at the path
  // since changes nothing.
  sockaddr_un via{};
  via.sun_family = AF_UNIX;
  std::snprintf(via.sun_path, sizeof via.sun_path, "/proc/self/fd/%d", p.target.Get());
  return ::connect(p.sock.Get(), reinterpret_cast<const sockaddr*>(&via), sizeof via) == 0 ? 0 : errno;
}

void SocketGuard::Attempt(Pending p) {
  // A blocking socket is made non-blocking for the attempt (the agent's thread is waiting in
  // its connect meanwhile), so that only a connection that has to wait goes aside.
  const int flags = ::fcntl(p.sock.Get(), F_GETFL);
  const bool blocking = flags >= 0 && !(flags & O_NONBLOCK);
  if (blocking) (void)::fcntl(p.sock.Get(), F_SETFL, flags | O_NONBLOCK);
  const int err = ConnectOnce(p);
  if (blocking) (void)::fcntl(p.sock.Get(), F_SETFL, flags);
  auto unixSocket = [&] {
    int domain = 0;
    socklen_t domainLen = sizeof domain;
    return ::getsockopt(p.sock.Get(), SOL_SOCKET, SO_DOMAIN, &domain, &domainLen) == 0 && domain == AF_UNIX;
  };
  if (blocking && (err == EINPROGRESS || (err == EAGAIN && unixSocket()))) return FinishAside(std::move(p), err);
  Finish(p.id, err);
}

void SocketGuard::Finish(uint64_t id, int error) {
  seccomp_notif_resp resp{};
  resp.id = id;
  resp.error = error ? -error : 0;
  // A task that was killed meanwhile has nobody to answer: the kernel says so, and that is all.
  (void)::ioctl(listener_.Get(), SECCOMP_IOCTL_NOTIF_SEND, &resp);
}

void SocketGuard::FinishAside(Pending p, int started) {
  Waiting w;
  w.handshake = started == EINPROGRESS;
  struct stat st {};
  if (!w.handshake)
    w.line = p.target && ::fstat(p.target.Get(), &st) == 0
                 ? std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino)
                 : std::string(reinterpret_cast<const char*>(&p.address), p.len);
  // A blocking connect waits as long as the socket's send time-out says, for ever without one.
  timeval limit{};
  socklen_t limitLen = sizeof limit;
  if (::getsockopt(p.sock.Get(), SOL_SOCKET, SO_SNDTIMEO, &limit, &limitLen) == 0 && (limit.tv_sec || limit.tv_usec))
    w.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limit.tv_sec) +
                 std::chrono::microseconds(limit.tv_usec);
  w.p = std::move(p);
  {
    std::lock_guard lock(asideMu_);
    incoming_.push_back(std::move(w));
  }
  (void)!::eventfd_write(asideWake_.Get(), 1);
}

void SocketGuard::AsideLoop() {
  using Clock = std::chrono::steady_clock;
  struct Line {
    std::deque<Waiting> waits;
    Clock::time_point retryAt{};
    Clock::duration backoff = kFirstRetry;
  };
  std::vector<Waiting> handshakes;
  std::map<std::string, Line> lines;
  // The waits in line, and how many there were after those whose agent no longer waits (a signal
  // ended its connect) were last let go: they are let go again once the line has doubled, rather
  // than held until their turn, so their descriptors cannot pile up.
  size_t inLine = 0, afterSweep = 0;
  auto stillAsked = [&](const Waiting& w) {
    return ::ioctl(listener_.Get(), SECCOMP_IOCTL_NOTIF_ID_VALID, &w.p.id) == 0;
  };
  std::vector<pollfd> pfds;
  while (!stopping_) {
    pfds.assign(1, {asideWake_.Get(), POLLIN, 0});
    auto next = Clock::time_point::max();
    for (const auto& w : handshakes) {
      pfds.push_back({w.p.sock.Get(), POLLOUT, 0});
      next = std::min(next, w.deadline);
    }
    for (const auto& [name, line] : lines) {
      next = std::min(next, line.retryAt);
      for (const auto& w : line.waits) next = std::min(next, w.deadline);
    }
    int timeout = -1;
    if (next != Clock::time_point::max())
      timeout = static_cast<int>(
          std::clamp<long long>(std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now()).count(), 0, 1000));
    if (::poll(pfds.data(), pfds.size(), timeout) < 0 && errno != EINTR) break;
    if (pfds[0].revents) {
      eventfd_t drained = 0;
      (void)::eventfd_read(asideWake_.Get(), &drained);
      std::lock_guard lock(asideMu_);
      for (auto& w : incoming_) {
        if (w.handshake) {
          handshakes.push_back(std::move(w));
          continue;
        }
        Line& line = lines[w.line];
        if (line.waits.empty()) line.retryAt = Clock::now() + line.backoff;
        line.waits.push_back(std::move(w));
        ++inLine;
      }
      incoming_.clear();
    }
    const auto now = Clock::now();
    size_t polled = 1;
    std::vector<Waiting> still;
    still.reserve(handshakes.size());
    for (auto& w : handshakes) {
      // Only those polled this round have their answer in pfds.
      const short revents =
          polled < pfds.size() && pfds[polled].fd == w.p.sock.Get() ? pfds[polled++].revents : short{0};
      int err = -1;  // -1: still waiting
      if (revents) {
        err = 0;
        socklen_t errLen = sizeof err;
        if (::getsockopt(w.p.sock.Get(), SOL_SOCKET, SO_ERROR, &err, &errLen) != 0) err = errno;
      } else if (now >= w.deadline) {
        err = EINPROGRESS;  // what a blocking connect says when its time-out ends the wait
      }
      if (err >= 0)
        Finish(w.p.id, err);
      else
        still.push_back(std::move(w));
    }
    handshakes = std::move(still);
    const bool sweep = inLine > std::max(kSweepFrom, 2 * afterSweep);
    for (auto it = lines.begin(); it != lines.end();) {
      Line& line = it->second;
      inLine -= std::erase_if(line.waits, [&](const Waiting& w) {
        if (now < w.deadline) return sweep && !stillAsked(w);
        Finish(w.p.id, EAGAIN);
        return true;
      });
      while (now >= line.retryAt && !line.waits.empty()) {
        Waiting& w = line.waits.front();
        if (!stillAsked(w)) {
          line.waits.pop_front();
          --inLine;
          continue;
        }
        const int flags = ::fcntl(w.p.sock.Get(), F_GETFL);
        (void)::fcntl(w.p.sock.Get(), F_SETFL, flags | O_NONBLOCK);
        const int err = ConnectOnce(w.p);
        (void)::fcntl(w.p.sock.Get(), F_SETFL, flags);
        if (err == EAGAIN) {
          line.backoff = std::min<Clock::duration>(line.backoff * 2, kMostRetry);
          line.retryAt = now + line.backoff;
          break;
        }
        // Through (or failed for good): the next in line tries at once.
        Finish(w.p.id, err);
        line.waits.pop_front();
        --inLine;
        line.backoff = kFirstRetry;
      }
      it = line.waits.empty() ? lines.erase(it) : std::next(it);
    }
    afterSweep = sweep ? inLine : std::min(afterSweep, inLine);
  }
  // Stopping: nobody will make these connections now.
  std::lock_guard lock(asideMu_);
  for (auto& w : incoming_) Finish(w.p.id, EINTR);
  incoming_.clear();
  for (auto& w : handshakes) Finish(w.p.id, EINTR);
  for (auto& [name, line] : lines)
    for (auto& w : line.waits) Finish(w.p.id, EINTR);
}

}  // namespace corvd::sandbox
