// The line readers of the shim's standard input and of a stdio peer, over a pipe holding the
// input, with a small buffer so that lines past it are common.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/context.hpp"
#include "mcp/line_reader.hpp"
#include "shim/line_reader.hpp"

namespace {

// A pipe's read end holding data (which fits: inputs are capped below the pipe's buffer).
int PipeOf(const uint8_t* data, size_t size) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) std::abort();
  size_t off = 0;
  while (off < size) {
    ssize_t n = ::write(p[1], data + off, size - off);
    if (n <= 0) std::abort();
    off += static_cast<size_t>(n);
  }
  ::close(p[1]);
  return p[0];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 60000) return 0;
  std::size_t capacity = size == 0 ? 1 : 1 + data[0] % 64;
  int fd = PipeOf(data, size);
  corvd::shim::LineReader shim(fd, capacity);
  for (int i = 0; i < 100000; ++i) {
    auto line = shim.Next();
    if (!line || !*line) break;
  }
  ::close(fd);

  fd = PipeOf(data, size);
  corvd::mcp::LineReader stdio(fd, capacity);
  std::string line;
  auto ctx = corvd::base::Context::Background();
  for (int i = 0; i < 100000; ++i) {
    auto out = stdio.Next(ctx, line);
    if (out != corvd::mcp::LineReader::Outcome::Line && out != corvd::mcp::LineReader::Outcome::TooLong) break;
  }
  ::close(fd);
  return 0;
}
