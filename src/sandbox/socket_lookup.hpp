#pragma once
// What the socket guard needs to know about the socket a connect() names: the path in the
// address, the file it leads to in the sandbox's own view, and whether a socket of the sandbox's
// network namespace is bound there.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "base/fd.hpp"

namespace corvd::sandbox {

// The path of a pathname Unix address; nullopt for every other address (another family, an
// abstract or unnamed one).
std::optional<std::string> UnixPathOf(const sockaddr_storage& addr, socklen_t len);

// Files as a task (a thread id of ours) sees them: below its root, relative paths from its
// working folder, links followed within that root. Errors are errno values.
class TaskView {
 public:
  static std::expected<TaskView, int> Of(int tid);
  std::expected<base::UniqueFd, int> Open(const std::string& path) const;

 private:
  int tid_ = 0;
  base::UniqueFd root_;
};

// One file, as TaskView::Of(tid).Open(path).
std::expected<base::UniqueFd, int> OpenAsTask(int tid, const std::string& path);

// A pathname socket bound in a network namespace: the inode of its file (the kernel gives the
// low 32 bits) and the file system's device as the kernel numbers it.
struct BoundSocket {
  uint32_t ino = 0;
  uint32_t dev = 0;
};

// Every pathname socket bound in the namespace of diag (a NETLINK_SOCK_DIAG socket).
std::expected<std::vector<BoundSocket>, int> BoundSockets(int diag);

// The kernel's device number in the form stat() gives.
dev_t UserDev(uint32_t kernelDev);

// The device of the file system a mount (by its id) belongs to, from a mountinfo text.
std::optional<dev_t> MountDevice(const std::string& mountinfo, uint64_t mountId);

// True when the file open as fd (st its stat) is the one a bound socket names. A file system
// may report another device to stat than the one it is mounted as (btrfs subvolumes): then the
// mount's own device, from the task's mountinfo, decides.
bool IsBoundFile(int fd, const struct stat& st, const BoundSocket& bound, int tid);

}  // namespace corvd::sandbox
