/*
 * Guards the vault key with an flock on a lock file beside it. Share holds can coexist, while
 * Alone succeeds only when nobody else holds the lock; each KeyHold owns its descriptor and keeps
 * the lock while that stays open.
 */
#include "secrets/key_hold.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

namespace corvd::secrets {
namespace {

base::Result<int> OpenLockFile(const std::string& keyPath) {
  const std::string path = keyPath + ".lock";
  // O_CLOEXEC matters for the lock: a descriptor inherited by an executed program would keep it
  // held. O_NOFOLLOW refuses a symbolic link as the lock file.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(base::ErrnoError("secrets: open " + path, errno));
  return fd;
}

}  // namespace

KeyHold::~KeyHold() {
  if (fd_ >= 0) ::close(fd_);  // closing the last descriptor releases the lock
}

KeyHold& KeyHold::operator=(KeyHold&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    // Only one object may own the descriptor; otherwise both destructors would close it.
    other.fd_ = -1;
  }
  return *this;
}

base::Result<KeyHold> KeyHold::Share(const std::string& keyPath) {
  auto fd = OpenLockFile(keyPath);
  if (!fd) return std::unexpected(fd.error());
  int rc;
  // Waits while an exclusive hold exists, and starts again when a signal interrupts the wait.
  do rc = ::flock(*fd, LOCK_SH);
  while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    int err = errno;
    ::close(*fd);
    return std::unexpected(base::ErrnoError("secrets: hold the vault key", err));
  }
  return KeyHold(*fd);
}

base::Result<KeyHold> KeyHold::Alone(const std::string& keyPath) {
  auto fd = OpenLockFile(keyPath);
  if (!fd) return std::unexpected(fd.error());
  if (::flock(*fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved first because close may change errno.
    int err = errno;
    ::close(*fd);
    if (err == EWOULDBLOCK)
      return std::unexpected(base::Error(
          "secrets: the vault key is in use by a running corvd (the daemon, an exec session or the guard); stop it, "
          "then import the key",
          base::ErrorKind::Busy));
    return std::unexpected(base::ErrnoError("secrets: hold the vault key", err));
  }
  return KeyHold(*fd);
}

}  // namespace corvd::secrets
