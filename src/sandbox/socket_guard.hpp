#pragma once
// The guard of the sandbox's Unix sockets. The sandbox sees folders it shares with processes
// outside (the home folder, the project), and a socket one of them makes there later would be a
// way out. So every connect() of the agent stops in a seccomp filter whose listener a supervisor
// outside holds: it reads the address once, looks the socket up in the sandbox's own view, and
// makes the connection itself on the agent's socket, so the agent cannot swap the address or the
// descriptor between the check and the connection. A pathname socket is reached only when it was
// bound inside the sandbox (its network namespace lists it) or is one the session lets through
// (the door, `--allow-socket`). Unix datagram sockets, which could send to an address without a
// connect, are not made inside at all; io_uring, which could connect past the filter, is refused.
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/error.hpp"
#include "base/fd.hpp"

namespace corvd::sandbox {

// The descriptor on which _sandbox-init hands the supervisor the filter's listener and a
// sock_diag socket of the sandbox's network namespace.
inline constexpr const char* kGuardEnv = "CORVD_SANDBOX_GUARD";

// True when the kernel has what the guard needs: seccomp user notification, pidfd_getfd and
// openat2 (Linux 5.6 or later).
bool SocketGuardAvailable();
// True when Yama lets no process take another's descriptors (ptrace_scope 3), so that the guard
// cannot take the agent's socket.
bool PtraceLockedDown(const std::string& procSys = "/proc/sys");

// Inside, in _sandbox-init: sends the listener and the diag socket over channel.
base::Status SendGuardDescriptors(int channel, int listener, int diag);

class SocketGuard {
 public:
  // Serves the filter whose listener arrives on channel (our end of the pair whose other end
  // _sandbox-init got) until Stop. allowed: paths, as the sandbox sees them, whose sockets the
  // agent may reach although they were made outside (the door's, those handed in).
  static std::unique_ptr<SocketGuard> Start(base::UniqueFd channel, std::vector<std::string> allowed);
  ~SocketGuard();
  SocketGuard(const SocketGuard&) = delete;
  SocketGuard& operator=(const SocketGuard&) = delete;

  // Ends the service and joins every thread; connections still being made are cut short.
  void Stop();

 private:
  struct Pending;
  SocketGuard() = default;
  void Serve(std::stop_token stop);
  // 0 when the connection may be made (for a path, the file it leads to is then held), else the
  // error the agent gets.
  int Check(Pending& p);
  // Makes the connection without waiting; one that would wait on a blocking socket (a TCP
  // handshake, a full backlog) is finished by a thread of its own.
  void Attempt(Pending p);
  int ConnectOnce(const Pending& p);
  void FinishAside(Pending p, int started);
  void Finish(uint64_t id, int error);
  void ReapWorkers(bool all);

  base::UniqueFd channel_, listener_, diag_;
  base::UniqueFd wake_;  // an eventfd that ends the wait for notifications
  std::vector<std::string> allowed_;
  std::mutex diagMu_;  // one dump at a time on the diag socket
  std::mutex workersMu_;
  struct Worker;
  std::vector<std::unique_ptr<Worker>> workers_;
  std::atomic<bool> stopping_{false};
  std::jthread thread_;
};

}  // namespace corvd::sandbox
