// The head reader: one thread per server holds the connections that have not yet sent a whole
// first request header (and, where the server reads bodies off its workers, a whole request),
// and runs the TLS handshakes before it. A slow or silent client costs a buffer here rather
// than one of the listener's workers, so a crowd of them cannot keep ordinary requests waiting.
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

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
// A buffer grows by at least this much at a time (within what the budget has room for).
constexpr std::size_t kGrowStep = 16 << 10;
// What every connection may hold of what it has sent, whatever the budget: an ordinary request
// (a header with a bearer token, a short body) is read whole in it, however many others stall.
// The rest of what the entries hold is counted against the budget, so the head reader holds at
// most the budget and this much per connection.
constexpr std::size_t kReadAllowance = 4 << 10;
// Bodies declared (or, chunked, so far) at most this long may use the last eighth of the
// budget, which longer ones leave to them: ordinary calls go on while long bodies stall.
constexpr std::size_t kShortBody = 64 << 10;

Clock::duration HeaderTime(const ServerOptions& opts) {
  return std::min<Clock::duration>(opts.headerTimeout, opts.readTimeout);
}

// After this many connections ended here (a crowd cut off, half-done TLS handshakes holding
// tens of KiB each), what they held goes back to the system, at most once a second: the
// allocator would otherwise keep it in its per-thread arenas for good.
constexpr std::size_t kTrimAfterEnded = 256;
constexpr auto kTrimInterval = std::chrono::seconds(1);

void GiveBackFreedMemory() {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

}  // namespace

void ReserveExactly(std::string& s, std::size_t capacity) {
  if (capacity <= s.capacity()) return;
  // A string's own reserve may double what was asked; a fresh one takes what is asked.
  std::string grown;
  grown.reserve(capacity);
  grown.append(s);
  s.swap(grown);
}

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
  // No more than the head reader would let a header read take now: these bytes are counted with
  // its entries' once the connection waits there, and a crowd of connections whose bytes are in
  // before they are accepted must not take the room short requests keep. A body is read on in
  // the head reader, within its budget.
  const std::size_t limit = std::min(opts.maxHeaderBytes + 1, conn.Server().heads.HeaderReadRoom(opts));
  char buf[16 << 10];
  bool eof = false;
  while (conn.prefetched.size() < limit) {
    ssize_t r = ::recv(conn.Stream().Fd(), buf, std::min(sizeof buf, limit - conn.prefetched.size()), 0);
    if (r > 0) {
      if (!conn.headerDeadline) conn.headerDeadline = Clock::now() + HeaderTime(opts);
      const std::size_t n = static_cast<std::size_t>(r);
      if (conn.prefetched.capacity() - conn.prefetched.size() < n)
        ReserveExactly(conn.prefetched,
                       std::min(limit, std::max(conn.prefetched.size() * 2, conn.prefetched.size() + n)));
      conn.prefetched.append(buf, n);
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    eof = true;  // the end, or a failure the worker's read reports again
    break;
  }
  if (eof && !conn.prefetched.empty()) return HeadRead::Ready;
  std::optional<RequestProbe> probe;
  if (opts.bodyOffWorkers != 0 && !conn.overCap) probe.emplace(opts.maxHeaderBytes, opts.bodyOffWorkers);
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
        const ServerOptions& opts = conn->Server().options;
        const auto now = Clock::now();
        auto deadline = got && conn->headerDeadline ? *conn->headerDeadline : firstByteDeadline;
        auto firstByteAt = got && conn->headerDeadline ? *conn->headerDeadline - HeaderTime(opts) : now;
        if (handshakeDeadline) deadline = std::min(deadline, *handshakeDeadline);
        if (conn->overCap || (conn->inReserve && !conn->started)) deadline = std::min(deadline, firstByteDeadline);
        std::string bytes = std::move(conn->prefetched);
        conn->prefetched.clear();
        Entry e{std::move(conn), std::move(bytes), deadline, firstByteDeadline, got};
        e.handshaking = handshakeDeadline.has_value();
        e.firstByteAt = firstByteAt;
        if (StartRequest(e, opts)) {
          held_ += Charged(e.bytes.capacity());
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
        e.writing = true;
        e.wantWrite = true;
        e.writeSince = now;
        e.conn = std::move(conn);
        e.deadline = WriteDeadline(e, opts);
        // What is left of the reply waits for its client here, counted with the others.
        if (ReplyWaits* waits = e.conn->Stream().Waits()) waits->Hold(e.conn->Stream(), e.out.size(), now);
        if (opts.bodyOffWorkers != 0)
          e.probe = std::make_unique<RequestProbe>(opts.maxHeaderBytes, opts.bodyOffWorkers);
        held_ += Charged(e.bytes.capacity());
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
    // All of it the client took while its reply waited here.
    s.Pace().taken += static_cast<std::size_t>(n);
    e.deadline = WriteDeadline(e, opts);
    if (ReplyWaits* waits = s.Waits()) waits->Hold(s, e.out.size() - e.outOff, Clock::now());
  }
  std::string().swap(e.out);
  e.writing = false;
  s.Pace().waited += Clock::now() - e.writeSince;
  if (e.closeAfterOut) {
    s.ShutdownWrite();
    return Step::Done;
  }
  // Kept alive: its next request is due as a parked connection's is.
  if (e.gotByte) e.firstByteAt = Clock::now();
  e.deadline = e.gotByte ? e.firstByteAt + HeaderTime(opts) : e.firstByteDeadline;
  KeepReadTime(e, opts);
  Watch(s.Fd(), e, false);
  return Step::Wait;
}

Clock::time_point HeadReader::WriteDeadline(Entry& e, const ServerOptions& opts) {
  // A byte taken at least every writeTimeout, and the reply at its least pace.
  auto deadline = Clock::now() + opts.writeTimeout;
  FdStream& s = e.conn->Stream();
  if (const ReplyWaits* waits = s.Waits())
    if (auto paced = waits->PaceDeadline(s.Pace(), e.writeSince)) deadline = std::min(deadline, *paced);
  return deadline;
}

bool HeadReader::StartRequest(Entry& e, const ServerOptions& opts) {
  // A connection over its cap is answered once its header is in, whatever its body.
  if (opts.bodyOffWorkers == 0 || e.conn->overCap) return true;
  e.probe = std::make_unique<RequestProbe>(opts.maxHeaderBytes, opts.bodyOffWorkers);
  e.continueSent = false;
  if (e.handshaking) return true;
  (void)RequestIn(e.bytes, opts, e.probe.get());
  KeepReadTime(e, opts);
  return MaybeContinue(e);
}

void HeadReader::KeepReadTime(Entry& e, const ServerOptions& opts) {
  // A request whose header is in has the rest of its read time for its body, whether it reads
  // on or waits for room.
  if (e.gotByte && e.probe && e.probe->HeaderDone())
    e.deadline = std::max(e.deadline, e.firstByteAt + opts.readTimeout);
}

std::size_t HeadReader::Charged(std::size_t capacity) {
  return capacity > kReadAllowance ? capacity - kReadAllowance : 0;
}

void HeadReader::Release(const Entry& e) {
  held_ -= std::min(held_, Charged(e.bytes.capacity()));
}

std::size_t HeadReader::BodyRoom(const Entry& e, const ServerOptions& opts) const {
  const std::size_t budget = opts.bodyOffWorkersBudget;
  auto declared = e.probe->DeclaredBody();
  bool isShort = declared ? *declared <= kShortBody : e.bytes.size() <= kShortBody;
  const std::size_t mine = isShort ? budget : LongShare(opts);
  return held_ >= mine ? 0 : mine - held_;
}

std::size_t HeadReader::HeadRoom(const ServerOptions& opts) const {
  // A header past its allowance is as long as few ordinary ones are: it may use the long
  // bodies' share of the budget, never the eighth the short ones keep.
  const std::size_t mine = LongShare(opts);
  return held_ >= mine ? 0 : mine - held_;
}

std::size_t HeadReader::Room(const Entry& e, const ServerOptions& opts) const {
  return e.probe && e.probe->HeaderDone() ? BodyRoom(e, opts) : HeadRoom(opts);
}

std::size_t HeadReader::LongShare(const ServerOptions& opts) {
  return opts.bodyOffWorkersBudget - opts.bodyOffWorkersBudget / 8;
}

std::size_t HeadReader::HeaderReadRoom(const ServerOptions& opts) {
  std::lock_guard lk(mu_);
  return std::max(kReadAllowance, std::min(kGrowStep, HeadRoom(opts)));
}

void HeadReader::Grow(Entry& e, std::size_t capacity) {
  const std::size_t before = Charged(e.bytes.capacity());
  ReserveExactly(e.bytes, capacity);
  held_ += Charged(e.bytes.capacity()) - before;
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
  ev.events = EPOLLRDHUP;  // besides a hang-up or an error, only the end of the client's side
  ev.data.fd = fd;
  ::epoll_ctl(ep_, EPOLL_CTL_MOD, fd, &ev);
}

HeadReader::Step HeadReader::PausedEvent(int fd, Entry& e, uint32_t events) {
  if ((events & (EPOLLHUP | EPOLLERR)) != 0) return Step::Done;
  if ((events & EPOLLRDHUP) == 0) return Step::Wait;
  // The client sent all it will: a body that what waits unread cannot finish never will, and its
  // bytes go now rather than at its deadline. One that can waits for room, unwoken.
  int pending = 0;
  auto total = e.probe ? e.probe->DeclaredTotal() : std::nullopt;
  if (total && ::ioctl(fd, FIONREAD, &pending) == 0 && *total > e.bytes.size() + static_cast<std::size_t>(pending))
    return Step::Done;
  epoll_event ev{};
  ev.data.fd = fd;
  ::epoll_ctl(ep_, EPOLL_CTL_MOD, fd, &ev);
  return Step::Wait;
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
  const std::size_t headerLimit = opts.maxHeaderBytes + 1;
  const std::size_t limit = headerLimit + (e.probe ? opts.bodyOffWorkers : 0);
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
  // Every byte read is counted by what its buffer holds: past the allowance, a header only as far
  // as the long requests' share of the budget has room for it, a body as far as its own does.
  bool eof = false, failed = false, ready = false;
  for (;;) {
    const bool inBody = e.probe && e.probe->HeaderDone();
    if (inBody) KeepReadTime(e, opts);
    const std::size_t bound =
        inBody ? std::min(limit, std::max(e.bytes.size(), e.probe->DeclaredTotal().value_or(limit))) : headerLimit;
    if (e.bytes.size() >= bound) break;
    if (e.bytes.size() == e.bytes.capacity()) {
      std::size_t want = std::min(bound, std::max(e.bytes.size() * 2, e.bytes.size() + kGrowStep));
      // The allowance is every connection's; past it, only what the budget has room for.
      want = std::min(want, std::max(kReadAllowance, e.bytes.capacity() + Room(e, opts)));
      if (want <= e.bytes.size()) {
        // No room: this request reads no more for now (its read time still runs).
        Pause(fd, e);
        return Step::Wait;
      }
      Grow(e, want);
    }
    bool wantWrite = false;
    long r = s.ReadNow(scratch.data(), std::min(scratch.size(), e.bytes.capacity() - e.bytes.size()), wantWrite);
    if (r > 0) {
      if (!e.gotByte) {
        e.gotByte = true;
        e.firstByteAt = Clock::now();
        e.deadline = e.firstByteAt + HeaderTime(opts);
        if (e.conn->overCap || (e.conn->inReserve && !e.conn->started))
          e.deadline = std::min(e.deadline, e.firstByteDeadline);
      }
      e.bytes.append(scratch.data(), static_cast<std::size_t>(r));
      if (RequestIn(e.bytes, opts, e.probe.get())) {
        ready = true;
        break;
      }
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
  if (!failed && !e.bytes.empty() && (ready || eof || RequestIn(e.bytes, opts, e.probe.get()))) return Step::Ready;
  if (eof || failed) return Step::Done;
  if (e.probe && e.probe->HeaderDone()) {
    KeepReadTime(e, opts);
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
  auto lastTrim = Clock::now();
  std::size_t endedSinceTrim = 0;
  bool stop = false;
  while (!stop) {
    epoll_event evs[64];
    int n = ::epoll_wait(ep_, evs, 64, kScanMillis);
    if (n < 0 && errno != EINTR) break;
    std::vector<std::shared_ptr<Conn>> done;     // ended: dropped outside the lock
    std::vector<std::shared_ptr<Conn>> handOff;  // header in: to a worker
    {
      std::lock_guard lk(mu_);
      // An entry that is no longer waiting leaves: to a worker, or closed.
      auto settle = [&](std::map<int, Entry>::iterator it, Step step) {
        Entry& e = it->second;
        ::epoll_ctl(ep_, EPOLL_CTL_DEL, it->first, nullptr);
        Release(e);
        if (step == Step::Ready) {
          e.conn->prefetched = std::move(e.bytes);
          e.conn->headerDeadline = e.deadline;
          e.conn->continueSent = e.continueSent;
          handOff.push_back(std::move(e.conn));
        } else {
          done.push_back(std::move(e.conn));
        }
        return entries_.erase(it);
      };
      for (int i = 0; i < n; ++i) {
        int fd = evs[i].data.fd;
        if (fd == st->wakeFd) {
          stop = true;
          continue;
        }
        auto it = entries_.find(fd);
        if (it == entries_.end()) continue;
        Entry& e = it->second;
        // A paused entry hears only of the client's end.
        Step step = e.paused ? PausedEvent(fd, e, evs[i].events) : Advance(e, st->options, scratch);
        if (step != Step::Wait) settle(it, step);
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
          // One over its cap is told so all the same (a TLS one only once it has shaken hands).
          if (e.conn->overCap && !e.writing && !e.handshaking) {
            it = settle(it, Step::Ready);
            continue;
          }
          base::log::Debugf("http: {} {} in time; closing", e.conn->Peer().remoteAddr,
                            e.writing                          ? "did not take its reply"
                            : e.handshaking                    ? "did not finish its TLS handshake"
                            : e.probe && e.probe->HeaderDone() ? "sent no whole request body"
                                                               : "sent no request header");
          ::epoll_ctl(ep_, EPOLL_CTL_DEL, it->first, nullptr);
          Release(e);
          done.push_back(std::move(it->second.conn));
          it = entries_.erase(it);
        }
        // Room again: the entries that stopped reading go on. What a TLS stream has decrypted
        // already wakes no one: such an entry reads on at once.
        for (auto it = entries_.begin(); it != entries_.end();) {
          Entry& e = it->second;
          if (!e.paused || Room(e, st->options) == 0) {
            ++it;
            continue;
          }
          Resume(it->first, e);
          Step step = e.conn->Stream().HasBuffered() ? Advance(e, st->options, scratch) : Step::Wait;
          it = step == Step::Wait ? std::next(it) : settle(it, step);
        }
      }
    }
    for (auto& c : handOff) HandToWorker(*st, std::move(c));
    // Checked on every turn (one comes at least every scan), so the end of a burst is trimmed too.
    endedSinceTrim += done.size();
    done.clear();
    if (endedSinceTrim >= kTrimAfterEnded && Clock::now() - lastTrim >= kTrimInterval) {
      GiveBackFreedMemory();
      endedSinceTrim = 0;
      lastTrim = Clock::now();
    }
  }
}

}  // namespace corvd::http::detail
