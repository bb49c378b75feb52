#include "shim/line_reader.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace corvd::shim {

LineReader::LineReader(int fd, std::size_t capacity) : fd_(fd), buf_(capacity) {}

base::Result<std::optional<std::string_view>> LineReader::Next() {
  auto cut = [](std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
  };
  for (;;) {
    if (start_ < end_) {
      const char* begin = buf_.data() + start_;
      if (const void* nl = std::memchr(begin, '\n', end_ - start_)) {
        std::size_t len = static_cast<const char*>(nl) - begin;
        start_ += len + 1;
        return std::optional<std::string_view>(cut(std::string_view(begin, len)));
      }
    }
    if (eof_) {
      if (start_ == end_) return std::optional<std::string_view>();
      std::string_view last(buf_.data() + start_, end_ - start_);
      start_ = end_;
      return std::optional<std::string_view>(cut(last));
    }
    if (start_ > 0) {
      std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
      end_ -= start_;
      start_ = 0;
    }
    if (end_ == buf_.size()) return base::Fail("bufio.Scanner: token too long");
    ssize_t n = ::read(fd_, buf_.data() + end_, buf_.size() - end_);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail("read /dev/stdin: " + base::ErrnoText(errno));
    }
    if (n == 0) {
      eof_ = true;
      continue;
    }
    end_ += static_cast<std::size_t>(n);
  }
}

}  // namespace corvd::shim
