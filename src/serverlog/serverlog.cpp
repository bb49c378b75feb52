/*
 * Appends lines to a server's log file and moves the file aside once it reaches its size limit.
 * openWithSize creates the logger with an open descriptor and the file's present size. LogEvent
 * and LogText put the time in front and hand the line to Write, which takes the mutex and calls
 * rotate while still holding it.
 */
#include "serverlog/serverlog.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>

#include "base/files.hpp"
#include "base/timefmt.hpp"

namespace corvd::serverlog {

// Dots and slashes are replaced too, so the result is a single path component: "a/b.c" gives
// "a_b_c".
std::string CleanName(const std::string& name) {
  std::string out = name;
  for (char& c : out) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) c = '_';
  }
  return out;
}

base::Result<std::unique_ptr<ServerLogger>> openWithSize(const std::string& dir, const std::string& name,
                                                         int64_t maxSize) {
  if (auto st = base::MkdirAll(dir, 0700); !st) return std::unexpected(st.error());
  std::string path = dir + "/" + CleanName(name) + ".log";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(base::ErrnoError("open " + path, errno));
  struct stat st {};
  // Counting starts at the existing length because the file is opened for appending: with a 5 MiB
  // limit, a 4 MiB file rotates after 1 MiB more.
  int64_t size = ::fstat(fd, &st) == 0 ? st.st_size : 0;
  return std::unique_ptr<ServerLogger>(new ServerLogger(path, fd, size, maxSize));
}

ServerLogger::~ServerLogger() {
  if (fd_ >= 0) ::close(fd_);
}

base::Status ServerLogger::LogEvent(const std::string& event, const std::map<std::string, std::string>& fields) {
  std::string line = "[" + base::FormatRFC3339(std::chrono::system_clock::now(), /*utc=*/false) + "] " + event;
  // The map iterates in key order, so the pairs come out sorted by key.
  for (const auto& [k, v] : fields) line.append(" ").append(k).append("=").append(v);
  return Write(std::move(line));
}

base::Status ServerLogger::LogText(const std::string& event, std::string_view text) {
  std::string line = "[" + base::FormatRFC3339(std::chrono::system_clock::now(), /*utc=*/false) + "] " + event;
  line.append(" ").append(text);
  return Write(std::move(line));
}

base::Status ServerLogger::Write(std::string line) {
  std::lock_guard lk(mu_);
  if (line.empty()) return {};
  if (line.back() != '\n') line += '\n';
  // fd_ is negative after a rotation that could not open the new file; later writes then fail here
  // instead of using a closed descriptor.
  if (fd_ < 0) return base::Fail("write " + path_ + ": file already closed");
  size_t off = 0;
  while (off < line.size()) {
    // A write may take only part of the line, so the loop goes on from off; an interrupted call is
    // repeated from the same place.
    ssize_t n = ::write(fd_, line.data() + off, line.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(base::ErrnoError("write " + path_, errno));
    }
    off += static_cast<size_t>(n);
  }
  size_ += static_cast<int64_t>(line.size());
  // Tested after the whole line is written, so a line is not split between two files, and a file
  // may pass the limit by part of its last line.
  if (size_ >= maxSize_) return rotate();
  return {};
}

// The caller must hold mu_, since the descriptor and the size change here.
base::Status ServerLogger::rotate() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  auto suffixed = [&](int n) { return path_ + "." + std::to_string(n); };
  // Oldest first: .3 goes, .2 becomes .3, .1 becomes .2, and the live file becomes .1. The reverse
  // order would overwrite files not yet moved. Results are ignored because early rotations have no
  // older files to move.
  std::remove(suffixed(3).c_str());
  std::rename(suffixed(2).c_str(), suffixed(3).c_str());
  std::rename(suffixed(1).c_str(), suffixed(2).c_str());
  std::rename(path_.c_str(), suffixed(1).c_str());
  // O_TRUNC empties the file even if the rename left it in place, which keeps the size_ of 0 below
  // true.
  int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(base::ErrnoError("open " + path_, errno));
  fd_ = fd;
  size_ = 0;
  return {};
}

}  // namespace corvd::serverlog
