#pragma once
// A connected socket in non-blocking mode, read and written with blocking semantics and
// deadlines. Shutdown from another thread wakes a blocked reader or writer at once.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string_view>

#include "base/error.hpp"

namespace corvd::http::detail {

class FdStream {
 public:
  using Clock = std::chrono::steady_clock;
  explicit FdStream(int fd) : fd_(fd) {}
  ~FdStream();
  FdStream(const FdStream&) = delete;
  FdStream& operator=(const FdStream&) = delete;

  int Fd() const { return fd_; }
  // Up to n bytes; 0 at end of stream. Past the deadline: DeadlineExceeded.
  base::Result<std::size_t> Read(char* buf, std::size_t n, std::optional<Clock::time_point> deadline);
  // Waits until bytes (or the end) can be read; false past the deadline.
  bool WaitReadable(std::optional<Clock::time_point> deadline);
  base::Status WriteAll(std::string_view data);
  // Ends both directions; the descriptor stays open until destruction.
  void Shutdown();

 private:
  int fd_;
};

}  // namespace corvd::http::detail
