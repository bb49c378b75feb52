#pragma once
// Lines of the shim's standard input, read through one buffer that is also the limit: a line
// together with its line feed must fit in it. A carriage return before the line feed is
// dropped; a last line without a line feed still counts.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace corvd::shim {

class LineReader {
 public:
  LineReader(int fd, std::size_t capacity);
  // The next line, reading (and waiting) as needed; nullopt at the end of input; an error for
  // a line that does not fit ("bufio.Scanner: token too long") or a failed read.
  base::Result<std::optional<std::string_view>> Next();

  // For a caller that polls the descriptor itself: the next line already in the buffer, if
  // any (the last one once the input has ended). The view stays valid until the next call of
  // Buffered or ReadMore.
  std::optional<std::string_view> Buffered();
  // One read, when poll said the descriptor is readable.
  void ReadMore();
  // Whether the input has ended and every line was taken.
  bool AtEnd() const { return eof_ && start_ == end_; }
  // A line that does not fit or a failed read; the reader is of no further use.
  const std::optional<base::Error>& Error() const { return error_; }

 private:
  int fd_;
  std::vector<char> buf_;
  std::size_t start_ = 0;
  std::size_t end_ = 0;
  bool eof_ = false;
  std::optional<base::Error> error_;
};

}  // namespace corvd::shim
