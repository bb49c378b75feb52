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
  // The next line; nullopt at the end of input; an error for a line that does not fit
  // ("bufio.Scanner: token too long") or a failed read.
  base::Result<std::optional<std::string_view>> Next();

 private:
  int fd_;
  std::vector<char> buf_;
  std::size_t start_ = 0;
  std::size_t end_ = 0;
  bool eof_ = false;
};

}  // namespace corvd::shim
