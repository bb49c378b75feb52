// The seccomp deny-list: the calls an agent has no business making and that would let it
// step out of, or look into, its confinement. Each fails with EPERM.
#include <linux/sched.h>
#include <seccomp.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>

#include <cerrno>

#include "sandbox/sandbox.hpp"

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
};

// Namespace flags of clone: a new namespace by clone is unshare by another name.
constexpr unsigned long kNamespaceFlags[] = {CLONE_NEWUSER, CLONE_NEWNS,  CLONE_NEWPID,   CLONE_NEWNET,
                                             CLONE_NEWIPC,  CLONE_NEWUTS, CLONE_NEWCGROUP};

}  // namespace

bool SeccompAvailable() {
  return ::prctl(PR_GET_SECCOMP, 0, 0, 0, 0) >= 0;
}

base::Status ApplySeccompDenyList() {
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
  int rc = seccomp_load(ctx);
  seccomp_release(ctx);
  if (rc < 0) return std::unexpected(base::Error("seccomp: load: errno " + std::to_string(-rc)));
  return base::Ok();
}

}  // namespace corvd::sandbox
