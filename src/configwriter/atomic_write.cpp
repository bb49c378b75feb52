/*
 * Replaces a client file through WriteConfigFile and locks folders with flock.
 */
#include "configwriter/atomic_write.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

#include "configwriter/config_file.hpp"

namespace corvd::configwriter {
base::Status atomicWrite(const std::string& path, std::string_view bytes) {
  return WriteConfigFile(ClassifyConfigFile(path), bytes);
}

// The lock lasts as long as the returned descriptor stays open; a signal during the wait only
// restarts it.
base::UniqueFd LockFolder(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return base::UniqueFd();
  base::UniqueFd lock(fd);
  while (::flock(lock.Get(), LOCK_EX) != 0) {
    if (errno != EINTR) return base::UniqueFd();
  }
  return lock;
}

}  // namespace corvd::configwriter
