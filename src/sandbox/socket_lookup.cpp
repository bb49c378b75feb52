/*
 * Answers whether the file a connect() names is one that a socket is bound to. A path is taken out
 * of the raw address and opened below the task's own root, which yields a descriptor that pins the
 * file. Separately, a netlink dump lists the bound sockets by inode and device, and the two are
 * then compared. Errors travel as errno values, and the only state that outlives a call is the
 * root descriptor a TaskView holds.
 */
#include "sandbox/socket_lookup.hpp"

#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/openat2.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstring>

#include "base/files.hpp"

#ifndef SYS_openat2
#define SYS_openat2 437
#endif

namespace corvd::sandbox {

namespace {

std::string Proc(int tid, const char* what) {
  return "/proc/" + std::to_string(tid) + "/" + what;
}

}  // namespace

std::optional<std::string> UnixPathOf(const sockaddr_storage& addr, socklen_t len) {
  // A length that ends where sun_path begins is an unnamed socket, so there is no first byte to
  // look at below.
  constexpr socklen_t kPathAt = offsetof(sockaddr_un, sun_path);
  // The kernel refuses these lengths itself, before it looks a path up.
  if (addr.ss_family != AF_UNIX || len <= kPathAt || len > sizeof(sockaddr_un)) return std::nullopt;
  const auto* un = reinterpret_cast<const sockaddr_un*>(&addr);
  if (un->sun_path[0] == '\0') return std::nullopt;  // abstract
  // The path may fill the array without a closing NUL, so the address length bounds the scan:
  // seven bytes holding "/run/a" and a NUL give six characters.
  return std::string(un->sun_path, ::strnlen(un->sun_path, len - kPathAt));
}

std::expected<TaskView, int> TaskView::Of(int tid) {
  TaskView v;
  v.tid_ = tid;
  // Held open, so every later Open on this view resolves below the same root.
  v.root_ = base::UniqueFd(::open(Proc(tid, "root").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!v.root_) return std::unexpected(errno);
  return v;
}

std::expected<base::UniqueFd, int> TaskView::Open(const std::string& path) const {
  std::string full = path;
  if (!path.starts_with('/')) {
    // The working folder as the task names it (the kernel gives it below the task's root).
    char cwd[PATH_MAX];
    const ssize_t n = ::readlink(Proc(tid_, "cwd").c_str(), cwd, sizeof cwd);
    // readlink adds no NUL and cuts a long name silently, so a completely filled buffer counts as
    // a failure.
    if (n <= 0 || n == static_cast<ssize_t>(sizeof cwd) || cwd[0] != '/') return std::unexpected(ENOENT);
    full = std::string(cwd, static_cast<size_t>(n)) + "/" + path;
  }
  open_how how{};
  // O_PATH refers to the file without opening it for I/O, which a socket file would refuse. A link
  // in the last place is followed.
  how.flags = O_PATH | O_CLOEXEC;
  // Absolute links and ".." stay inside the task's root; /proc/self would be ours, not its.
  how.resolve = RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS;
  base::UniqueFd fd(static_cast<int>(::syscall(SYS_openat2, root_.Get(), full.c_str(), &how, sizeof how)));
  if (!fd) return std::unexpected(errno);
  return fd;
}

std::expected<base::UniqueFd, int> OpenAsTask(int tid, const std::string& path) {
  auto view = TaskView::Of(tid);
  if (!view) return std::unexpected(view.error());
  return view->Open(path);
}

// Replies are taken in the order they arrive, with no sequence number to tell dumps apart, so
// callers must run one dump at a time on a socket.
std::expected<std::vector<BoundSocket>, int> BoundSockets(int diag) {
  struct {
    nlmsghdr header;
    unix_diag_req req;
  } ask{};
  ask.header.nlmsg_len = sizeof ask;
  ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  ask.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  ask.req.sdiag_family = AF_UNIX;
  // Sockets in every state are asked for; those without a file carry no VFS attribute and drop out
  // below.
  ask.req.udiag_states = ~0u;
  ask.req.udiag_show = UDIAG_SHOW_VFS;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(diag, &ask, sizeof ask, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
    return std::unexpected(errno);
  std::vector<BoundSocket> out;
  alignas(nlmsghdr) char buf[32 * 1024];
  // A dump spans many messages and several reads; only NLMSG_DONE makes the list complete, so any
  // earlier end is an error and not a short list.
  for (;;) {
    ssize_t n = ::recv(diag, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected(n < 0 ? errno : EIO);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, n); h = NLMSG_NEXT(h, n)) {
      if (h->nlmsg_type == NLMSG_DONE) return out;
      if (h->nlmsg_type == NLMSG_ERROR) {
        const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
        // The kernel sends errno negated, so -13 becomes 13; a zero here would be an
        // acknowledgement, not a list, and becomes EIO.
        return std::unexpected(e->error ? -e->error : EIO);
      }
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(unix_diag_msg))) continue;
      const auto* m = static_cast<const unix_diag_msg*>(NLMSG_DATA(h));
      int left = static_cast<int>(h->nlmsg_len - NLMSG_LENGTH(sizeof *m));
      for (auto* a = reinterpret_cast<const rtattr*>(m + 1); RTA_OK(a, left); a = RTA_NEXT(a, left))
        if (a->rta_type == UNIX_DIAG_VFS && RTA_PAYLOAD(a) >= sizeof(unix_diag_vfs)) {
          const auto* v = static_cast<const unix_diag_vfs*>(RTA_DATA(a));
          out.push_back({v->udiag_vfs_ino, v->udiag_vfs_dev});
        }
    }
  }
}

dev_t UserDev(uint32_t kernelDev) {
  // The kernel packs the minor into the low 20 bits: 0x00800001 gives major 8, minor 1, which
  // makedev lays out as stat does.
  return makedev(kernelDev >> 20, kernelDev & ((1u << 20) - 1));
}

std::optional<dev_t> MountDevice(const std::string& mountinfo, uint64_t mountId) {
  // "36 35 98:0 /mnt1 /mnt2 rw,noatime master:1 - ext3 /dev/root rw": id, parent, major:minor.
  size_t at = 0;
  while (at < mountinfo.size()) {
    size_t end = mountinfo.find('\n', at);
    if (end == std::string::npos) end = mountinfo.size();
    unsigned long long id = 0, parent = 0;
    unsigned major = 0, minor = 0;
    const std::string line = mountinfo.substr(at, end - at);
    // For mount 36, the line "36 35 98:0 ..." gives makedev(98, 0); lines without all four numbers
    // are passed over.
    if (std::sscanf(line.c_str(), "%llu %llu %u:%u", &id, &parent, &major, &minor) == 4 && id == mountId)
      return makedev(major, minor);
    at = end + 1;
  }
  return std::nullopt;
}

bool IsBoundFile(int fd, const struct stat& st, const BoundSocket& bound, int tid) {
  // Only the low 32 bits of the inode are listed; with the device they still name one file but
  // for a file system of more than four thousand million files.
  if (static_cast<uint32_t>(st.st_ino) != bound.ino) return false;
  if (UserDev(bound.dev) == st.st_dev) return true;
  struct statx sx {};
  // The mask tells whether the kernel filled in the mount id; without it there is no match.
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_MNT_ID, &sx) != 0 || !(sx.stx_mask & STATX_MNT_ID)) return false;
  auto mountinfo = base::ReadFile(Proc(tid, "mountinfo"));
  if (!mountinfo) return false;
  auto dev = MountDevice(*mountinfo, sx.stx_mnt_id);
  return dev && *dev == UserDev(bound.dev);
}

}  // namespace corvd::sandbox
