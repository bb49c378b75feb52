#include "mcp/line_reader.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace corvd::mcp {

namespace {
constexpr std::size_t kChunk = std::size_t{64} * 1024;
}

struct LineReader::EventFd {
  int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  ~EventFd() {
    if (fd >= 0) close(fd);
  }
};

LineReader::~LineReader() = default;

bool LineReader::WaitReadable(const base::Context& ctx) {
  pollfd ready{fd_, POLLIN, 0};
  if (poll(&ready, 1, 0) > 0) return true;
  if (!efd_) efd_ = std::make_shared<EventFd>();
  if (efd_->fd < 0) {
    // Without an eventfd, poll in short steps.
    for (;;) {
      if (ctx.Done()) return false;
      pollfd p{fd_, POLLIN, 0};
      int r = poll(&p, 1, 50);
      if (r > 0 || (r < 0 && errno != EINTR)) return true;
    }
  }
  // The context's cancellation makes the eventfd readable, which wakes the poll at once.
  auto reg = ctx.OnDone([efd = efd_] {
    uint64_t one = 1;
    (void)!write(efd->fd, &one, sizeof one);
  });
  bool readable = false;
  for (;;) {
    pollfd p[2] = {{fd_, POLLIN, 0}, {efd_->fd, POLLIN, 0}};
    int r = poll(p, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 || p[0].revents) {
      readable = true;  // on a poll failure, let read() report it
      break;
    }
    if (p[1].revents) {
      uint64_t drain;
      (void)!read(efd_->fd, &drain, sizeof drain);
      // A wake-up left over from an earlier wait does not end this one.
      if (ctx.Done()) break;
    }
  }
  reg.Release();
  return readable;
}

LineReader::Outcome LineReader::Next(const base::Context& ctx, std::string& line) {
  for (;;) {
    // A complete line in the buffer?
    std::size_t nl = buf_.find('\n', scanned_);
    if (nl != std::string::npos) {
      if (skipping_ || nl > maxLine_) {
        skipping_ = false;
        buf_.erase(0, nl + 1);
        scanned_ = 0;
        return Outcome::TooLong;
      }
      line.assign(buf_, 0, nl);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      buf_.erase(0, nl + 1);
      scanned_ = 0;
      return Outcome::Line;
    }
    scanned_ = buf_.size();
    if (buf_.size() > maxLine_) {
      // Drop what we have of the over-long line and keep dropping up to its end.
      skipping_ = true;
      buf_.clear();
      scanned_ = 0;
    }
    if (eof_) {
      if (skipping_) {
        skipping_ = false;
        return Outcome::TooLong;
      }
      if (buf_.empty()) return Outcome::End;
      line.swap(buf_);
      buf_.clear();
      scanned_ = 0;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return Outcome::Line;
    }
    if (!WaitReadable(ctx)) return Outcome::Canceled;
    char chunk[kChunk];
    ssize_t n = read(fd_, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      error_ = std::strerror(errno);
      return Outcome::Failed;
    }
    if (n == 0) {
      eof_ = true;
      continue;
    }
    buf_.append(chunk, static_cast<std::size_t>(n));
  }
}

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        pollfd p{fd, POLLOUT, 0};
        poll(&p, 1, 100);
        continue;
      }
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace corvd::mcp
