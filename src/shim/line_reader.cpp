/*
 * Cuts lines out of one fixed buffer that is refilled from a descriptor. Unread bytes lie between
 * start_ and end_: Buffered takes lines from the front and moves a partial one to the start, and
 * ReadMore appends behind it. Next alternates the two around a poll; a caller with its own loop
 * has to take lines until Buffered gives none, or ReadMore may find no room.
 */
#include "shim/line_reader.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace corvd::shim {

LineReader::LineReader(int fd, std::size_t capacity) : fd_(fd), buf_(capacity) {}

std::optional<std::string_view> LineReader::Buffered() {
  auto cut = [](std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
  };
  if (error_) return std::nullopt;
  if (start_ < end_) {
    const char* begin = buf_.data() + start_;
    if (const void* nl = std::memchr(begin, '\n', end_ - start_)) {
      std::size_t len = static_cast<const char*>(nl) - begin;
      start_ += len + 1;
      return cut(std::string_view(begin, len));
    }
  }
  if (eof_) {
    if (start_ == end_) return std::nullopt;
    std::string_view last(buf_.data() + start_, end_ - start_);
    start_ = end_;
    return cut(last);
  }
  // No whole line: what is left moves to the front, to make room for the rest of it.
  if (start_ > 0) {
    std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  // The partial line starts at 0 by now, so a full buffer has no room for its line feed: a
  // capacity of 8 holds 7 characters and the line feed.
  if (end_ == buf_.size()) error_ = base::Error("bufio.Scanner: token too long");
  return std::nullopt;
}

void LineReader::ReadMore() {
  // A read of 0 bytes into a full buffer would return 0 and pass for the end of input.
  if (error_ || eof_ || end_ == buf_.size()) return;
  for (;;) {
    ssize_t n = ::read(fd_, buf_.data() + end_, buf_.size() - end_);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      error_ = base::Error("read /dev/stdin: " + base::ErrnoText(errno));
      return;
    }
    if (n == 0) eof_ = true;
    end_ += static_cast<std::size_t>(n);
    return;
  }
}

base::Result<std::optional<std::string_view>> LineReader::Next() {
  for (;;) {
    if (auto line = Buffered()) return line;
    if (error_) return std::unexpected(*error_);
    if (AtEnd()) return std::optional<std::string_view>();
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, -1) < 0 && errno != EINTR) return base::Fail("read /dev/stdin: " + base::ErrnoText(errno));
    ReadMore();
  }
}

}  // namespace corvd::shim
