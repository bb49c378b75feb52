// The head reader: one thread per server holds the connections that have not yet sent a whole
// first request header (and, where the server reads bodies off its workers, a whole request),
// and runs the TLS handshakes before it. A slow or silent client costs a buffer here rather
// than one of the listener's workers, so a crowd of them cannot keep ordinary requests waiting.
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string_view>
#include <utility>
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

bool RequestIn(std::string_view b, const ServerOptions& opts, RequestProbe* probe) {
  const std::size_t limit = opts.maxHeaderBytes + 1;
  if (!probe) return HeaderIn(b, limit);
  // As much as is read off the workers: the worker reads on, or refuses what it is.
  if (b.size() >= limit + opts.bodyOffWorkers || probe->Ready(b)) return true;
  // Bytes the probe cannot read as a header yet, while HeaderIn would hand them over, are a
  // fault for the worker to answer.
  return !probe->HeaderDone() && HeaderIn(b, limit);
}

HeadRead ReadWhatIsThere(Conn& conn, const ServerOptions& opts) {
  const std::size_t limit = opts.maxHeaderBytes + 1 + opts.bodyOffWorkers;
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
  if (eof && !conn.prefetched.empty()) return HeadRead::Ready;
  std::optional<RequestProbe> probe;
  if (opts.bodyOffWorkers != 0) probe.emplace(opts.maxHeaderBytes, opts.bodyOffWorkers);
  if (RequestIn(conn.prefetched, opts, probe ? &*probe : nullptr)) return HeadRead::Ready;
  return eof ? HeadRead::Closed : HeadRead::Waiting;
}

HeadReader::HeadReader() : ep_(::epoll_create1(EPOLL_CLOEXEC)) {}

HeadReader::~HeadReader() {
  if (ep_ >= 0) ::close(ep_);
}

void HeadReader::Add(std::shared_ptr<Conn> conn, Clock::time_point firstByteDeadline,
                     std::optional<Clock::time_point> handshakeDeadline) {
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
        if (handshakeDeadline) deadline = std::min(deadline, *handshakeDeadline);
        std::string bytes = std::move(conn->prefetched);
        conn->prefetched.clear();
        const ServerOptions& opts = conn->Server().options;
        Entry e{std::move(conn), std::move(bytes), deadline, firstByteDeadline, got};
        e.handshaking = handshakeDeadline.has_value();
        e.firstByteAt = Clock::now();
        if (StartRequest(e, opts)) {
          held_ += e.bytes.size();
          entries_[fd] = std::move(e);
          return;
        }
        ::epoll_ctl(ep_, EPOLL_CTL_DEL, fd, nullptr);
        conn = std::move(e.conn);
      }
    }
  }
  conn.reset();  // not taken: the connection ends (outside the lock)
}

void HeadReader::AddWriter(std::shared_ptr<Conn> conn) {
  int fd = conn->Stream().Fd();
  const auto now = Clock::now();
  {
    std::lock_guard lk(mu_);
    if (!stopped_ && ep_ >= 0) {
      epoll_event ev{};
      ev.events = EPOLLOUT;
      ev.data.fd = fd;
      if (::epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev) == 0) {
        Entry e;
        e.out = std::exchange(conn->pendingOut, {});
        e.closeAfterOut = conn->closeAfterOut;
        e.bytes = std::exchange(conn->prefetched, {});
        e.gotByte = !e.bytes.empty();
        e.firstByteDeadline = conn->parkUntil.value_or(now);
        e.firstByteAt = now;
        conn->parkUntil.reset();
        const ServerOptions& opts = conn->Server().options;
        e.deadline = now + opts.writeTimeout;
        e.writing = true;
        e.wantWrite = true;
        e.conn = std::move(conn);
        if (opts.bodyOffWorkers != 0)
          e.probe = std::make_unique<RequestProbe>(opts.maxHeaderBytes, opts.bodyOffWorkers);
        held_ += e.bytes.size();
        entries_[fd] = std::move(e);
        return;
      }
    }
  }
  conn.reset();  // not taken: the connection ends (outside the lock)
}

HeadReader::Step HeadReader::WriteOut(Entry& e, const ServerOptions& opts) {
  FdStream& s = e.conn->Stream();
  while (e.outOff < e.out.size()) {
    bool wantRead = false;
    long n = s.WriteNow(std::string_view(e.out).substr(e.outOff), wantRead);
    if (n == -2) return Step::Done;
    if (n < 0) {
      Watch(s.Fd(), e, !wantRead);
      return Step::Wait;
    }
    e.outOff += static_cast<std::size_t>(n);
    e.deadline = Clock::now() + opts.writeTimeout;
  }
  std::string().swap(e.out);
  e.writing = false;
  if (e.closeAfterOut) {
    s.ShutdownWrite();
    return Step::Done;
  }
  // Kept alive: its next request is due as a parked connection's is.
  e.deadline = e.gotByte ? Clock::now() + std::min(opts.headerTimeout, opts.readTimeout) : e.firstByteDeadline;
  Watch(s.Fd(), e, false);
  return Step::Wait;
}

bool HeadReader::StartRequest(Entry& e, const ServerOptions& opts) {
  if (opts.bodyOffWorkers == 0) return true;
  e.probe = std::make_unique<RequestProbe>(opts.maxHeaderBytes, opts.bodyOffWorkers);
  e.continueSent = false;
  if (e.handshaking) return true;
  (void)RequestIn(e.bytes, opts, e.probe.get());
  return MaybeContinue(e);
}

bool HeadReader::MaybeContinue(Entry& e) {
  if (!e.probe || e.continueSent || !e.probe->WantsContinue()) return true;
  static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
  bool wantRead = false;
  // A connection waiting for its body has nothing else in flight: its socket takes these few
  // bytes at once, or the connection is in no state to go on.
  long n = e.conn->Stream().WriteNow(kContinue, wantRead);
  if (n != static_cast<long>(kContinue.size())) return false;
  e.continueSent = true;
  return true;
}

void HeadReader::Pause(int fd, Entry& e) {
  if (e.paused) return;
  e.paused = true;
  epoll_event ev{};
  ev.data.fd = fd;  // no events: only a hang-up or an error is still reported
  ::epoll_ctl(ep_, EPOLL_CTL_MOD, fd, &ev);
}

void HeadReader::Resume(int fd, Entry& e) {
  if (!e.paused) return;
  e.paused = false;
  e.wantWrite = false;
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLRDHUP;
  ev.data.fd = fd;
  ::epoll_ctl(ep_, EPOLL_CTL_MOD, fd, &ev);
}

void HeadReader::Watch(int fd, Entry& e, bool wantWrite) {
  if (e.wantWrite == wantWrite) return;
  e.wantWrite = wantWrite;
  epoll_event ev{};
  // Not the peer's half-close while waiting to write: it would wake us until the write can go on.
  ev.events = wantWrite ? EPOLLOUT : EPOLLIN | EPOLLRDHUP;
  ev.data.fd = fd;
  ::epoll_ctl(ep_, EPOLL_CTL_MOD, fd, &ev);
}

HeadReader::Step HeadReader::Advance(Entry& e, const ServerOptions& opts, std::vector<char>& scratch) {
  const std::size_t limit = opts.maxHeaderBytes + 1 + (e.probe ? opts.bodyOffWorkers : 0);
  const Clock::duration headerTime = std::min(opts.headerTimeout, opts.readTimeout);
  FdStream& s = e.conn->Stream();
  int fd = s.Fd();
  if (e.writing) {
    if (Step step = WriteOut(e, opts); step != Step::Wait || e.writing) return step;
    // Pipelined requests may be in already.
    if (!e.bytes.empty() && RequestIn(e.bytes, opts, e.probe.get())) return Step::Ready;
    if (!MaybeContinue(e)) return Step::Done;
  }
  if (e.handshaking) {
    switch (s.HandshakeStep()) {
      case FdStream::Progress::WantRead:
        Watch(fd, e, false);
        return Step::Wait;
      case FdStream::Progress::WantWrite:
        Watch(fd, e, true);
        return Step::Wait;
      case FdStream::Progress::Failed:
        base::log::Debugf("http: {}: TLS handshake failed", e.conn->Peer().remoteAddr);
        return Step::Done;
      case FdStream::Progress::Done:
        break;
    }
    e.handshaking = false;
    if (!TlsEstablished(*e.conn)) return Step::Done;
    e.deadline = e.firstByteDeadline;
    Watch(fd, e, false);
  }
  // The budget is spent: a request whose header is in reads no more of its body for now.
  if (e.probe && e.probe->HeaderDone() && held_ >= opts.bodyOffWorkersBudget) {
    Pause(fd, e);
    return Step::Wait;
  }
  bool eof = false, failed = false;
  for (;;) {
    std::size_t room = std::min(scratch.size(), limit - std::min(limit, e.bytes.size()));
    if (room == 0) break;
    bool wantWrite = false;
    long r = s.ReadNow(scratch.data(), room, wantWrite);
    if (r > 0) {
      if (!e.gotByte) {
        e.gotByte = true;
        e.firstByteAt = Clock::now();
        e.deadline = e.firstByteAt + headerTime;
      }
      e.bytes.append(scratch.data(), static_cast<std::size_t>(r));
      held_ += static_cast<std::size_t>(r);
      continue;
    }
    if (r == 0)
      eof = true;
    else if (r == -2)
      failed = true;
    else
      Watch(fd, e, wantWrite);
    break;
  }
  // A client that ends its side after a request still wants the answer.
  if (!failed && !e.bytes.empty() && (eof || RequestIn(e.bytes, opts, e.probe.get()))) return Step::Ready;
  if (eof || failed) return Step::Done;
  if (e.probe && e.probe->HeaderDone()) {
    // The body may take what is left of the request's read time.
    e.deadline = std::max(e.deadline, e.firstByteAt + opts.readTimeout);
    if (!MaybeContinue(e)) return Step::Done;
  }
  return Step::Wait;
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
        // A paused entry hears only of a hang-up or an error: then it is done.
        Step step = !e.paused                                      ? Advance(e, st->options, scratch)
                    : (evs[i].events & (EPOLLHUP | EPOLLERR)) != 0 ? Step::Done
                                                                   : Step::Wait;
        if (step == Step::Wait) continue;
        ::epoll_ctl(ep_, EPOLL_CTL_DEL, fd, nullptr);
        held_ -= std::min(held_, e.bytes.size());
        if (step == Step::Ready) {
          e.conn->prefetched = std::move(e.bytes);
          e.conn->headerDeadline = e.deadline;
          e.conn->continueSent = e.continueSent;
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
        held_ = 0;
      } else if (now >= nextScan) {
        nextScan = now + std::chrono::milliseconds(kScanMillis);
        for (auto it = entries_.begin(); it != entries_.end();) {
          if (it->second.deadline > now) {
            ++it;
            continue;
          }
          const Entry& e = it->second;
          base::log::Debugf("http: {} {} in time; closing", e.conn->Peer().remoteAddr,
                            e.writing                          ? "took no byte of its reply"
                            : e.handshaking                    ? "did not finish its TLS handshake"
                            : e.probe && e.probe->HeaderDone() ? "sent no whole request body"
                                                               : "sent no request header");
          ::epoll_ctl(ep_, EPOLL_CTL_DEL, it->first, nullptr);
          held_ -= std::min(held_, e.bytes.size());
          done.push_back(std::move(it->second.conn));
          it = entries_.erase(it);
        }
        // Room again: the entries that stopped reading go on.
        if (held_ < st->options.bodyOffWorkersBudget)
          for (auto& [fd, e] : entries_) Resume(fd, e);
      }
    }
    for (auto& c : handOff) HandToWorker(*st, std::move(c));
  }
}

}  // namespace corvd::http::detail
