/*
 * Owns descriptors and moves bytes through them. UniqueFd holds a negative number when it owns
 * nothing, and both Reset and Close give up the old descriptor; the free functions and LineReader
 * borrow a plain fd and never close it. ReadAll and LineReader read through ReadSome, which
 * restarts interrupted reads.
 */
#include "base/fd.hpp"

#include <unistd.h>

#include <cerrno>

namespace corvd::base {

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  if (this != &o) Reset(o.Release());
  return *this;
}

int UniqueFd::Release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

void UniqueFd::Reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Status UniqueFd::Close() {
  if (fd_ < 0) return Ok();
  // Release runs before the result is known, so the destructor does not close the same number
  // again after a failure.
  int rc = ::close(Release());
  // After EINTR the descriptor is already released on Linux; do not close it again.
  if (rc != 0 && errno != EINTR) return std::unexpected(ErrnoError("close", errno));
  return Ok();
}

Status WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(ErrnoError("write", errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return Ok();
}

Result<std::size_t> ReadSome(int fd, std::span<char> buf) {
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(ErrnoError("read", errno));
  }
}

Result<std::string> ReadAll(int fd, std::size_t maxBytes) {
  std::string out;
  char buf[65536];
  for (;;) {
    auto n = ReadSome(fd, buf);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return out;
    // Exactly maxBytes is accepted; one more byte fails.
    if (out.size() + *n > maxBytes) return Failf("read: input exceeds {} bytes", maxBytes);
    out.append(buf, *n);
  }
}

Result<std::optional<std::string>> LineReader::ReadLine() {
  for (;;) {
    // Starting at scanned_ avoids searching earlier chunks again when a long line arrives in
    // pieces.
    std::size_t nl = buffer_.find('\n', scanned_);
    if (nl != std::string::npos) {
      if (nl > maxLine_) return Failf("read: line exceeds {} bytes", maxLine_);
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      scanned_ = 0;
      return std::optional<std::string>(std::move(line));
    }
    scanned_ = buffer_.size();
    // Bounds the buffer while no line feed is in sight. Nothing is consumed, so the next call
    // fails again.
    if (buffer_.size() > maxLine_) return Failf("read: line exceeds {} bytes", maxLine_);
    if (eof_) {
      if (buffer_.empty()) return std::optional<std::string>();
      std::string line = std::move(buffer_);
      buffer_.clear();
      scanned_ = 0;
      return std::optional<std::string>(std::move(line));
    }
    char chunk[65536];
    auto n = ReadSome(fd_, chunk);
    if (!n) return std::unexpected(n.error());
    // The loop runs once more and returns any unfinished last line before nullopt is given.
    if (*n == 0) eof_ = true;
    buffer_.append(chunk, *n);
  }
}

}  // namespace corvd::base
