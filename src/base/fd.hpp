#pragma once
// An owned file descriptor and blocking read/write helpers that retry on EINTR.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace corvd::base {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.Release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { Reset(); }

  int Get() const { return fd_; }
  bool Valid() const { return fd_ >= 0; }
  explicit operator bool() const { return Valid(); }
  // Gives up ownership without closing.
  int Release();
  // Closes the descriptor held (if any) and takes fd.
  void Reset(int fd = -1);
  // Closes and reports the error close gives (a late write error on some file systems).
  Status Close();

 private:
  int fd_ = -1;
};

// Writes all of data; errors read "write: <reason>".
Status WriteAll(int fd, std::string_view data);
// One read of up to buf.size() bytes; 0 at end of input.
Result<std::size_t> ReadSome(int fd, std::span<char> buf);
// Everything up to end of input; fails with "read: input exceeds N bytes" past maxBytes.
Result<std::string> ReadAll(int fd, std::size_t maxBytes = SIZE_MAX);

// Reads lines ending in "\n" (the "\n" removed; a "\r" before it is kept) from a
// descriptor it does not own. A final line without "\n" is returned as well.
class LineReader {
 public:
  explicit LineReader(int fd, std::size_t maxLine = 16 << 20) : fd_(fd), maxLine_(maxLine) {}
  // The next line, or nullopt at end of input. A line longer than maxLine fails with
  // "read: line exceeds N bytes".
  Result<std::optional<std::string>> ReadLine();

 private:
  int fd_;
  std::size_t maxLine_;
  std::string buffer_;
  std::size_t scanned_ = 0;  // bytes of buffer_ known to hold no line feed
  bool eof_ = false;
};

}  // namespace corvd::base
