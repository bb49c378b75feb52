#pragma once
// The guard of the sandbox's Unix sockets. The sandbox sees folders it shares with processes
// outside (the home folder, the project), and a socket one of them makes there later would be a
// way out. So every connect() of the agent stops in a seccomp filter whose listener a supervisor
// outside holds: it reads the address once, looks the socket up in the sandbox's own view, and
// makes the connection itself on the agent's socket, so the agent cannot swap the address or the
// descriptor between the check and the connection. A pathname socket is reached only when it was
// bound inside the sandbox (its network namespace lists it) or is one the session lets through
// (the door, `--allow-socket`): those by the socket's identity (device and inode) as the sandbox
// saw it before the agent ran, so a path renamed, replaced or linked elsewhere later leads to a
// socket that is not among them. Unix datagram sockets, which could send to an address without a
// connect, are not made inside at all; io_uring, which could connect past the filter, is refused.
#include <sys/types.h>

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

// A socket file: the device and inode its stat gives.
struct SocketIdentity {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const SocketIdentity&) const = default;
};
// The sockets at these paths, as this process sees them (a path that is no socket is left out).
std::vector<SocketIdentity> SocketIdentities(const std::vector<std::string>& paths);

class SocketGuard {
 public:
  // Serves the filter whose listener arrives on channel (our end of the pair whose other end
  // _sandbox-init got) until Stop. allowed: sockets the agent may reach although they were made
  // outside (the door's, those handed in).
  static std::unique_ptr<SocketGuard> Start(base::UniqueFd channel, std::vector<SocketIdentity> allowed = {});
  // Lets through the sockets at these paths as the task pid sees them: called before anything in
  // its sandbox runs, so what they lead to is what the session was started with. Returns how many
  // were sockets.
  size_t Admit(int pid, const std::vector<std::string>& paths);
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
  // handshake, a full backlog) is finished in the aside loop, which waits for all of them.
  void Attempt(Pending p);
  int ConnectOnce(const Pending& p);
  void FinishAside(Pending p, int started);
  void AsideLoop();
  void Finish(uint64_t id, int error);

  base::UniqueFd channel_, listener_, diag_;
  base::UniqueFd wake_;  // an eventfd that ends the wait for notifications
  std::mutex allowedMu_;
  std::vector<SocketIdentity> allowed_;
  std::mutex diagMu_;  // one dump at a time on the diag socket
  struct Waiting;
  std::mutex asideMu_;
  std::vector<Waiting> incoming_;  // handed from Serve to AsideLoop
  base::UniqueFd asideWake_;       // an eventfd: something came, or the guard stops
  std::atomic<bool> stopping_{false};
  std::jthread thread_;
  std::jthread aside_;
};

}  // namespace corvd::sandbox
