// The head reader: one thread per server holds the plain connections that have not yet sent a
// whole first request header. A slow or silent client costs a buffer here rather than one of
// the listener's workers, so a crowd of them cannot keep ordinary requests waiting.
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <vector>

#include "base/log.hpp"
#include "http/conn.hpp"

namespace corvd::http::detail {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kScanMillis = 100;  // how often deadlines are looked at

}  // namespace

bool HeaderIn(std::string_view b, std::size_t limit) {
  if (b.empty()) return false;
  if (b.size() >= limit) return true;
  // Not the start of a method (a TLS hello, binary noise): the worker answers it at once.
  if (auto c = static_cast<unsigned char>(b.front()); c < 0x21 || c > 0x7E) return true;
  if (b.find("\r\n\r\n") != std::string_view::npos || b.find("\n\n") != std::string_view::npos) return true;
  return b.size() > 8 * 1024 + 64 && b.substr(0, 8 * 1024 + 64).find('\n') == std::string_view::npos;
}

HeadRead ReadWhatIsThere(Conn& conn, const ServerOptions& opts) {
  const std::size_t limit = opts.maxHeaderBytes + 1;
  char buf[16 << 10];
  bool eof = false;
  while (conn.prefetched.size() < limit) {
    ssize_t r = ::recv(conn.Stream().Fd(), buf, std::min(sizeof buf, limit - conn.prefetched.size()), 0);
    if (r > 0) {
      if (!conn.headerDeadline) conn.headerDeadline = Clock::now() + std::min(opts.headerTimeout, opts.readTimeout);
      conn.prefetched.append(buf, static_cast<std::size_t>(r));
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    eof = true;  // the end, or a failure the worker's read reports again
    break;
  }
  if (HeaderIn(conn.prefetched, limit) || (eof && !conn.prefetched.empty())) return HeadRead::Ready;
  return eof ? HeadRead::Closed : HeadRead::Waiting;
}

HeadReader::HeadReader() : ep_(::epoll_create1(EPOLL_CLOEXEC)) {}

HeadReader::~HeadReader() {
  if (ep_ >= 0) ::close(ep_);
}

void HeadReader::Add(std::shared_ptr<Conn> conn, Clock::time_point firstByteDeadline) {
  int fd = conn->Stream().Fd();
  {
    std::lock_guard lk(mu_);
    if (!stopped_ && ep_ >= 0) {
      epoll_event ev{};
      ev.events = EPOLLIN | EPOLLRDHUP;
      ev.data.fd = fd;
      if (::epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev) == 0) {
        // Bytes read at accept count from their own first byte.
        bool got = !conn->prefetched.empty();
        auto deadline = got && conn->headerDeadline ? *conn->headerDeadline : firstByteDeadline;
        std::string bytes = std::move(conn->prefetched);
        conn->prefetched.clear();
        entries_[fd] = Entry{std::move(conn), std::move(bytes), deadline, got};
        return;
      }
    }
  }
  conn.reset();  // not taken: the connection ends (outside the lock)
}

void HeadReader::Run(const std::shared_ptr<ServerState>& st) {
  {
    std::lock_guard lk(mu_);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = st->wakeFd;
    if (ep_ < 0 || ::epoll_ctl(ep_, EPOLL_CTL_ADD, st->wakeFd, &ev) != 0) {
      stopped_ = true;
      return;
    }
  }
  const std::size_t limit = st->options.maxHeaderBytes + 1;
  const auto headerTime = std::min(st->options.headerTimeout, st->options.readTimeout);
  std::vector<char> scratch(16 << 10);
  auto nextScan = Clock::now();
  bool stop = false;
  while (!stop) {
    epoll_event evs[64];
    int n = ::epoll_wait(ep_, evs, 64, kScanMillis);
    if (n < 0 && errno != EINTR) break;
    std::vector<std::shared_ptr<Conn>> done;     // ended: dropped outside the lock
    std::vector<std::shared_ptr<Conn>> handOff;  // header in: to a worker
    {
      std::lock_guard lk(mu_);
      for (int i = 0; i < n; ++i) {
        int fd = evs[i].data.fd;
        if (fd == st->wakeFd) {
          stop = true;
          continue;
        }
        auto it = entries_.find(fd);
        if (it == entries_.end()) continue;
        Entry& e = it->second;
        bool eof = false, failed = false;
        for (;;) {
          std::size_t room = std::min(scratch.size(), limit - std::min(limit, e.bytes.size()));
          if (room == 0) break;
          ssize_t r = ::recv(fd, scratch.data(), room, 0);
          if (r > 0) {
            if (!e.gotByte) {
              e.gotByte = true;
              e.deadline = Clock::now() + headerTime;
            }
            e.bytes.append(scratch.data(), static_cast<std::size_t>(r));
            continue;
          }
          if (r == 0)
            eof = true;
          else if (errno == EINTR)
            continue;
          else if (errno != EAGAIN && errno != EWOULDBLOCK)
            failed = true;
          break;
        }
        // A client that ends its side after a request still wants the answer.
        bool ready = !failed && !e.bytes.empty() && (eof || HeaderIn(e.bytes, limit));
        if (!ready && !eof && !failed) continue;
        ::epoll_ctl(ep_, EPOLL_CTL_DEL, fd, nullptr);
        if (ready) {
          e.conn->prefetched = std::move(e.bytes);
          e.conn->headerDeadline = e.deadline;
          handOff.push_back(std::move(e.conn));
        } else {
          done.push_back(std::move(e.conn));
        }
        entries_.erase(it);
      }
      auto now = Clock::now();
      if (stop) {
        stopped_ = true;
        for (auto& [fd, e] : entries_) done.push_back(std::move(e.conn));
        entries_.clear();
      } else if (now >= nextScan) {
        nextScan = now + std::chrono::milliseconds(kScanMillis);
        for (auto it = entries_.begin(); it != entries_.end();) {
          if (it->second.deadline > now) {
            ++it;
            continue;
          }
          base::log::Debugf("http: {} sent no request header in time; closing", it->second.conn->Peer().remoteAddr);
          ::epoll_ctl(ep_, EPOLL_CTL_DEL, it->first, nullptr);
          done.push_back(std::move(it->second.conn));
          it = entries_.erase(it);
        }
      }
    }
    for (auto& c : handOff) HandToWorker(*st, std::move(c));
  }
}

}  // namespace corvd::http::detail
