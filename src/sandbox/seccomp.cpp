// The seccomp filter: a deny-list of the calls an agent has no business making and that would
// let it step out of, or look into, its confinement (each fails with EPERM), and, with the
// socket guard, every connect() stopped for the supervisor outside (socket_guard.hpp).
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/netlink.h>
#include <linux/sched.h>
#include <linux/seccomp.h>
#include <seccomp.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "base/fd.hpp"
#include "sandbox/sandbox.hpp"
#include "sandbox/socket_guard.hpp"

#ifndef TIOCLINUX
#define TIOCLINUX 0x541C
#endif

namespace corvd::sandbox {

namespace {

constexpr const char* kDenied[] = {
    "ptrace",
    "process_vm_readv",
    "process_vm_writev",
    "mount",
    "umount",
    "umount2",
    "pivot_root",
    "move_mount",
    "open_tree",
    "fsopen",
    "fsconfig",
    "fsmount",
    "fspick",
    "mount_setattr",
    "unshare",
    "setns",
    "kexec_load",
    "kexec_file_load",
    "bpf",
    "perf_event_open",
    "init_module",
    "finit_module",
    "delete_module",
    "keyctl",
    "add_key",
    "request_key",
    // A file handle opens a file by number, past the mounts that hide it (the data folder).
    "open_by_handle_at",
    "name_to_handle_at",
    // Its operations (a connect among them) run past this filter.
    "io_uring_setup",
    "io_uring_enter",
    "io_uring_register",
};

// Namespace flags of clone: a new namespace by clone is unshare by another name.
constexpr unsigned long kNamespaceFlags[] = {CLONE_NEWUSER, CLONE_NEWNS,  CLONE_NEWPID,   CLONE_NEWNET,
                                             CLONE_NEWIPC,  CLONE_NEWUTS, CLONE_NEWCGROUP};

#ifndef SECCOMP_FILTER_FLAG_WAIT_KILLABLE_RECV
#define SECCOMP_FILTER_FLAG_WAIT_KILLABLE_RECV (1UL << 5)
#endif

// Loads the filter by the system call itself: libseccomp does not know the flag that keeps a
// connect the supervisor has taken from being cut short by a signal (Linux 5.19; without it
// the filter loads all the same). Returns the listener with one, else 0.
base::Result<int> Load(scmp_filter_ctx ctx, bool listen) {
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return std::unexpected(base::Error("seccomp: pipe failed"));
  base::UniqueFd r(pipeFds[0]), w(pipeFds[1]);
  if (int rc = seccomp_export_bpf(ctx, w.Get()); rc < 0)
    return std::unexpected(base::Error("seccomp: export: errno " + std::to_string(-rc)));
  w.Reset();
  auto program = base::ReadAll(r.Get(), 1 << 20);
  if (!program || program->empty() || program->size() % sizeof(sock_filter) != 0)
    return std::unexpected(base::Error("seccomp: export gave no program"));
  sock_fprog prog{static_cast<unsigned short>(program->size() / sizeof(sock_filter)),
                  reinterpret_cast<sock_filter*>(program->data())};
  unsigned long flags = listen ? SECCOMP_FILTER_FLAG_NEW_LISTENER | SECCOMP_FILTER_FLAG_WAIT_KILLABLE_RECV : 0;
  long rc = ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, flags, &prog);
  if (rc < 0 && errno == EINVAL && listen) {
    flags &= ~SECCOMP_FILTER_FLAG_WAIT_KILLABLE_RECV;
    rc = ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, flags, &prog);
  }
  if (rc < 0) return std::unexpected(base::Error(std::string("seccomp: load: ") + std::strerror(errno)));
  return static_cast<int>(rc);
}

}  // namespace

bool SeccompAvailable() {
  return ::prctl(PR_GET_SECCOMP, 0, 0, 0, 0) >= 0;
}

base::Status ApplySeccomp(int guardChannel) {
  // Made before the filter, in the sandbox's network namespace: the guard's view of the sockets
  // bound inside.
  base::UniqueFd diag;
  if (guardChannel >= 0) {
    diag = base::UniqueFd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (!diag) return std::unexpected(base::Error(std::string("seccomp: sock_diag: ") + std::strerror(errno)));
  }
  scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_ALLOW);
  if (!ctx) return std::unexpected(base::Error("seccomp: init failed"));
  auto fail = [&](const char* what, int rc) {
    seccomp_release(ctx);
    return std::unexpected(base::Error(std::string("seccomp: ") + what + ": errno " + std::to_string(-rc)));
  };
  const uint32_t eperm = SCMP_ACT_ERRNO(EPERM);
  for (const char* name : kDenied) {
    int nr = seccomp_syscall_resolve_name(name);
    if (nr == __NR_SCMP_ERROR) continue;
    if (int rc = seccomp_rule_add(ctx, eperm, nr, 0); rc < 0) return fail(name, rc);
  }
  for (unsigned long req : {static_cast<unsigned long>(TIOCSTI), static_cast<unsigned long>(TIOCLINUX)})
    if (int rc = seccomp_rule_add(ctx, eperm, SCMP_SYS(ioctl), 1, SCMP_A1(SCMP_CMP_MASKED_EQ, 0xFFFFFFFFUL, req));
        rc < 0)
      return fail("ioctl", rc);
  for (unsigned long flag : kNamespaceFlags)
    if (int rc = seccomp_rule_add(ctx, eperm, SCMP_SYS(clone), 1, SCMP_A0(SCMP_CMP_MASKED_EQ, flag, flag)); rc < 0)
      return fail("clone", rc);
  // clone3 passes its flags in memory a filter cannot read; ENOSYS makes the C library fall
  // back to clone, whose flags are checked above.
  if (int rc = seccomp_rule_add(ctx, SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(clone3), 0); rc < 0) return fail("clone3", rc);
  // A Unix datagram socket sends to any path it names, without a connect the guard would see
  // (SOCK_RAW is a datagram socket there too). The kernel reads the family as an int: the upper
  // half of the register must not matter.
  for (int call : {SCMP_SYS(socket), SCMP_SYS(socketpair)})
    for (unsigned long type : {SOCK_DGRAM, SOCK_RAW})
      if (int rc = seccomp_rule_add(ctx, eperm, call, 2, SCMP_A0(SCMP_CMP_MASKED_EQ, 0xFFFFFFFFUL, AF_UNIX),
                                    SCMP_A1(SCMP_CMP_MASKED_EQ, 0xfUL, type));
          rc < 0)
        return fail("socket", rc);
  if (guardChannel >= 0)
    if (int rc = seccomp_rule_add(ctx, SCMP_ACT_NOTIFY, SCMP_SYS(connect), 0); rc < 0) return fail("connect", rc);
  auto listener = Load(ctx, guardChannel >= 0);
  seccomp_release(ctx);
  if (!listener) return std::unexpected(listener.error());
  if (guardChannel < 0) return base::Ok();
  base::UniqueFd held(*listener);
  return SendGuardDescriptors(guardChannel, held.Get(), diag.Get());
}

}  // namespace corvd::sandbox
