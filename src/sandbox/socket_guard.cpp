#include "sandbox/socket_guard.hpp"

#include <fcntl.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "base/files.hpp"
#include "sandbox/pass_descriptors.hpp"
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

// Connections being made at once on blocking sockets; past it a connect fails with EAGAIN.
constexpr size_t kMaxAside = 256;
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
// Cuts a connect that waits short when the guard stops.
constexpr int kInterrupt = SIGURG;

void Interrupted(int) {}

void InstallInterrupt() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction sa {};
    sa.sa_handler = Interrupted;  // without SA_RESTART: the wait ends with EINTR
    sigemptyset(&sa.sa_mask);
    ::sigaction(kInterrupt, &sa, nullptr);
  });
}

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

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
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

struct SocketGuard::Worker {
  base::UniqueFd sock;  // kept until the thread is joined, so a stop cuts the right one
  std::atomic<bool> done{false};
  std::jthread thread;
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

std::unique_ptr<SocketGuard> SocketGuard::Start(base::UniqueFd channel, std::vector<std::string> allowed) {
  InstallInterrupt();
  std::unique_ptr<SocketGuard> g(new SocketGuard);
  g->channel_ = std::move(channel);
  g->allowed_ = std::move(allowed);
  g->wake_ = base::UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  g->thread_ = std::jthread([p = g.get()](std::stop_token stop) { p->Serve(stop); });
  return g;
}

SocketGuard::~SocketGuard() {
  Stop();
}

void SocketGuard::Stop() {
  if (stopping_.exchange(true)) return;
  if (wake_) (void)!::eventfd_write(wake_.Get(), 1);
  if (thread_.joinable()) thread_.join();
  // A connect still waiting (a full backlog, a peer that does not answer) is cut short.
  for (;;) {
    bool waiting = false;
    {
      std::lock_guard lock(workersMu_);
      for (auto& w : workers_)
        if (!w->done) {
          waiting = true;
          (void)::shutdown(w->sock.Get(), SHUT_RDWR);
          (void)::pthread_kill(w->thread.native_handle(), kInterrupt);
        }
    }
    if (!waiting) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ReapWorkers(true);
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
    ReapWorkers(false);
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
  bool reachable = false;
  for (const auto& a : allowed_) {
    auto given = view->Open(a);
    struct stat gst {};
    if (given && ::fstat(given->Get(), &gst) == 0 && SameFile(st, gst)) {
      reachable = true;
      break;
    }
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
  // its connect meanwhile), so that only a connection that has to wait costs a thread.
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
  std::lock_guard lock(workersMu_);
  if (workers_.size() >= kMaxAside) return Finish(p.id, EAGAIN);
  auto w = std::make_unique<Worker>();
  Worker* worker = w.get();
  w->sock = base::UniqueFd(::dup(p.sock.Get()));
  if (!w->sock) return Finish(p.id, EAGAIN);
  w->thread = std::jthread([this, worker, started, p = std::move(p)] {
    int err = 0;
    if (started == EAGAIN) {
      // A full backlog: wait as the agent's own connect would.
      err = ConnectOnce(p);
    } else {
      // A handshake under way: its end is the connect's result, within the socket's send
      // time-out as a blocking connect has it.
      timeval limit{};
      socklen_t limitLen = sizeof limit;
      (void)::getsockopt(p.sock.Get(), SOL_SOCKET, SO_SNDTIMEO, &limit, &limitLen);
      const int ms = limit.tv_sec || limit.tv_usec ? static_cast<int>(limit.tv_sec * 1000 + limit.tv_usec / 1000) : -1;
      pollfd pfd{p.sock.Get(), POLLOUT, 0};
      const int n = ::poll(&pfd, 1, ms);
      socklen_t errLen = sizeof err;
      if (n == 0)
        err = EINPROGRESS;
      else if (n < 0 || ::getsockopt(p.sock.Get(), SOL_SOCKET, SO_ERROR, &err, &errLen) != 0)
        err = errno;
    }
    Finish(p.id, err);
    worker->done = true;
  });
  workers_.push_back(std::move(w));
}

void SocketGuard::ReapWorkers(bool all) {
  std::vector<std::unique_ptr<Worker>> ended;
  {
    std::lock_guard lock(workersMu_);
    for (auto it = workers_.begin(); it != workers_.end();) {
      if (all || (*it)->done) {
        ended.push_back(std::move(*it));
        it = workers_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& w : ended)
    if (w->thread.joinable()) w->thread.join();
}

}  // namespace corvd::sandbox
