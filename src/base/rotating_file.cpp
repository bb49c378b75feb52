/*
 * Appends to a log file and shifts it into numbered backups when the next write would make it too
 * large. Write holds the mutex throughout, opens the file on first use, rotates if needed and then
 * writes; OpenLocked and RotateLocked rely on that lock being held.
 */
#include "base/rotating_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace corvd::base {

RotatingFile::RotatingFile(std::string path, int64_t maxBytes, int maxBackups)
    : path_(std::move(path)), maxBytes_(maxBytes), maxBackups_(maxBackups) {}

RotatingFile::~RotatingFile() {
  if (fd_ >= 0) ::close(fd_);
}

Status RotatingFile::OpenLocked() {
  int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(ErrnoError("open " + path_, errno));
  struct stat st {};
  // What an earlier run left in the file counts towards the limit.
  size_ = ::fstat(fd, &st) == 0 ? st.st_size : 0;
  fd_ = fd;
  return {};
}

Status RotatingFile::RotateLocked() {
  if (fd_ >= 0) {
    ::close(fd_);
    // If the reopening below fails, the next Write sees -1 and tries to open again instead of
    // using a closed descriptor.
    fd_ = -1;
  }
  std::remove((path_ + "." + std::to_string(maxBackups_)).c_str());
  // Goes from old to new so that no backup is overwritten: with three, .3 is removed, .2 becomes
  // .3, .1 becomes .2, and the current file then becomes .1.
  for (int i = maxBackups_ - 1; i >= 1; --i)
    std::rename((path_ + "." + std::to_string(i)).c_str(), (path_ + "." + std::to_string(i + 1)).c_str());
  if (maxBackups_ > 0)
    std::rename(path_.c_str(), (path_ + ".1").c_str());
  else
    std::remove(path_.c_str());
  return OpenLocked();
}

Status RotatingFile::Write(std::string_view data) {
  std::lock_guard lk(mu_);
  if (fd_ < 0) {
    if (auto st = OpenLocked(); !st) return st;
  }
  // An empty file is not rotated, so data larger than maxBytes_ still gets written, whole, into
  // one file.
  if (size_ > 0 && size_ + static_cast<int64_t>(data.size()) > maxBytes_) {
    if (auto st = RotateLocked(); !st) return st;
  }
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd_, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(ErrnoError("write " + path_, errno));
    }
    off += static_cast<size_t>(n);
  }
  size_ += static_cast<int64_t>(data.size());
  return {};
}

}  // namespace corvd::base
