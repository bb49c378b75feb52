#include "http/fd_stream.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace corvd::http::detail {

namespace {
int PollTimeout(std::optional<FdStream::Clock::time_point> deadline) {
  if (!deadline) return -1;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - FdStream::Clock::now()).count();
  if (left <= 0) return 0;
  return left > 1'000'000'000 ? 1'000'000'000 : static_cast<int>(left) + 1;
}
}  // namespace

FdStream::~FdStream() {
  if (fd_ >= 0) ::close(fd_);
}

bool FdStream::WaitReadable(std::optional<Clock::time_point> deadline) {
  for (;;) {
    pollfd p{fd_, POLLIN, 0};
    int timeout = PollTimeout(deadline);
    int r = ::poll(&p, 1, timeout);
    if (r > 0) return true;
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return true;  // let the read report it
    if (deadline && Clock::now() >= *deadline) return false;
  }
}

base::Result<std::size_t> FdStream::Read(char* buf, std::size_t n, std::optional<Clock::time_point> deadline) {
  for (;;) {
    ssize_t r = ::recv(fd_, buf, n, 0);
    if (r >= 0) return static_cast<std::size_t>(r);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(base::ErrnoError("read", errno));
    if (!WaitReadable(deadline)) return base::Fail("read: i/o timeout", base::ErrorKind::DeadlineExceeded);
  }
}

base::Status FdStream::WriteAll(std::string_view data) {
  while (!data.empty()) {
    ssize_t r = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (r > 0) {
      data.remove_prefix(static_cast<std::size_t>(r));
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd_, POLLOUT, 0};
      int pr = ::poll(&p, 1, -1);
      if (pr < 0 && errno != EINTR) return std::unexpected(base::ErrnoError("write", errno));
      continue;
    }
    return std::unexpected(base::ErrnoError("write", r < 0 ? errno : EPIPE));
  }
  return {};
}

void FdStream::Shutdown() {
  ::shutdown(fd_, SHUT_RDWR);
}

}  // namespace corvd::http::detail
