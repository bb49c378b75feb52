/*
 * Sends HTTP/1.1 requests over a Unix socket or plain TCP and reads the replies. Do takes an idle
 * connection or dials one, Exchange writes the request and parses the reply through a
 * BufferedConn, and a connection whose reply ended at a known point goes back to the idle list.
 * Dialled sockets are non-blocking: a send or receive is tried first, and WaitFor polls only once
 * it would block, watching the deadline and the context together. Errors travel up as texts, and
 * ReadFull and ReadAll tell the end of the stream by the text "EOF".
 */
#include "shim/minhttp.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "base/fd.hpp"
#include "base/strings.hpp"

namespace corvd::shim {

namespace {

using Clock = std::chrono::steady_clock;

std::string ErrText(int err) {
  return base::ErrnoText(err);
}

// Wakes a poll when the context ends (nothing to wake for one that cannot end: Get is -1).
class CancelFd {
 public:
  explicit CancelFd(const base::Context& ctx) {
    if (!ctx.CanEnd()) return;
    fd_.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    int fd = fd_.Get();
    // The callback captures the descriptor's number, not this object. Nothing here reads the
    // counter back, so once it is written every later poll on it returns at once.
    reg_ = ctx.OnDone([fd] {
      uint64_t one = 1;
      (void)!::write(fd, &one, sizeof one);
    });
  }
  int Get() const { return fd_.Get(); }

 private:
  base::UniqueFd fd_;
  // Declared after fd_ and therefore destroyed before it: the registration goes first, then the
  // descriptor its callback writes to.
  base::DoneRegistration reg_;
};

// Waits for events on fd until the deadline; "" when ready, else the error text.
std::string WaitFor(int fd, short events, Clock::time_point deadline, const CancelFd& cancel,
                    const base::Context& ctx) {
  for (;;) {
    // Looked at before the clock, so an ended context is reported as such even when the deadline
    // has passed too.
    if (ctx.Done())
      return ctx.Err() && ctx.Err()->Is(base::ErrorKind::DeadlineExceeded) ? "context deadline exceeded"
                                                                           : "context canceled";
    // Rounded toward zero to whole milliseconds: with 0.4 ms left this is 0 and the wait ends as a
    // timeout.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return "i/o timeout";
    pollfd p[2] = {{fd, events, 0}, {cancel.Get(), POLLIN, 0}};
    // poll takes an int, so one wait is capped at 1 << 30 ms (about 12 days) and a longer one goes
    // round again. poll skips the second entry when its descriptor is -1.
    int n = ::poll(p, 2, static_cast<int>(std::min<int64_t>(left, 1 << 30)));
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrText(errno);
    }
    if (n == 0) continue;  // the deadline is checked at the top
    // Cancellation wins over a ready fd; the check at the top turns it into the error text.
    if (p[1].revents) continue;
    // A hang-up or an error on fd counts as ready as well; the caller's next send, recv or
    // SO_ERROR query brings out what it was.
    return "";
  }
}

}  // namespace

namespace detail {

// Buffered reading and complete writing on a socket it does not own; fd, cancel and ctx must
// outlive it. The bytes from start_ to end_ have been received but not handed out. Fill overwrites
// the buffer, so the readers call it only when that range is empty. The one deadline covers all
// calls together and is not extended by progress.
class BufferedConn {
 public:
  BufferedConn(int fd, Clock::time_point deadline, const CancelFd& cancel, const base::Context& ctx)
      : fd_(fd), deadline_(deadline), cancel_(cancel), ctx_(ctx) {}

  base::Status WriteAll(std::string_view data) {
    while (!data.empty()) {
      // MSG_NOSIGNAL makes a send to a closed peer fail with EPIPE instead of raising SIGPIPE,
      // which would end the process by default.
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n >= 0) {
        data.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return base::Fail(ErrText(errno));
      if (auto e = WaitFor(fd_, POLLOUT, deadline_, cancel_, ctx_); !e.empty()) return base::Fail(e);
    }
    return base::Ok();
  }

  // One send of a then b, as much as the socket takes at once (0 when it takes nothing now).
  base::Result<std::size_t> SendOnce(std::string_view a, std::string_view b) {
    // iovec has no const form; sendmsg only reads from these buffers.
    iovec iov[2] = {{const_cast<char*>(a.data()), a.size()}, {const_cast<char*>(b.data()), b.size()}};
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = b.empty() ? 1 : 2;
    for (;;) {
      ssize_t n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno == EINTR) continue;
      // Not an error: Exchange passes what is left to WriteAll, which waits for room.
      if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
      return base::Fail(ErrText(errno));
    }
  }

  // Up to the line feed, which is included; "EOF" when the stream ends first.
  base::Result<std::string> ReadLine() {
    std::string line;
    for (;;) {
      if (start_ == end_) {
        if (auto st = Fill(); !st) return std::unexpected(st.error());
      }
      const char* begin = buf_.data() + start_;
      const char* nl = static_cast<const char*>(std::memchr(begin, '\n', end_ - start_));
      // A line may span several fills: with "HTTP/1.1 2" in the buffer and "00 OK\r\n" in the next
      // fill, the first pass takes 10 bytes and the second 7.
      std::size_t take = nl ? static_cast<std::size_t>(nl - begin) + 1 : end_ - start_;
      // Checked before the append, so a stream without line feeds cannot grow the string past the
      // limit.
      if (line.size() + take > kMaxResponseBytes) return base::Fail("line too long");
      line.append(begin, take);
      start_ += take;
      if (nl) return line;
    }
  }

  // Reserves n bytes up front, so callers hold n against kMaxResponseBytes first. An n of 0
  // returns an empty string without touching the socket.
  base::Result<std::string> ReadFull(std::size_t n) {
    std::string out;
    out.reserve(n);
    while (out.size() < n) {
      if (start_ == end_) {
        if (auto st = Fill(); !st) {
          // A stream that ends before the first byte stays "EOF"; one that ends after 3 of 10
          // bytes becomes "unexpected EOF".
          if (st.error().Message() == "EOF" && !out.empty()) return base::Fail("unexpected EOF");
          return std::unexpected(st.error());
        }
      }
      std::size_t take = std::min(n - out.size(), end_ - start_);
      out.append(buf_.data() + start_, take);
      start_ += take;
    }
    return out;
  }

  // Whether bytes past what was read wait in the buffer (a connection with some cannot be reused).
  bool Buffered() const { return start_ != end_; }
  // Whether any byte came from the peer.
  bool Received() const { return received_; }

  // For a body that lasts until the peer closes, so "EOF" is the successful end here. Bytes that
  // came in along with the headers are taken first, because Fill would overwrite them.
  base::Result<std::string> ReadAll() {
    std::string out(buf_.data() + start_, end_ - start_);
    start_ = end_;
    for (;;) {
      auto st = Fill();
      if (!st) {
        if (st.error().Message() == "EOF") return out;
        return std::unexpected(st.error());
      }
      if (out.size() + (end_ - start_) > kMaxResponseBytes) return base::Fail("response body too large");
      out.append(buf_.data() + start_, end_ - start_);
      start_ = end_;
    }
  }

 private:
  base::Status Fill() {
    start_ = end_ = 0;
    for (;;) {
      // Tried before any wait, so data that has already arrived costs no poll.
      ssize_t n = ::recv(fd_, buf_.data(), buf_.size(), 0);
      if (n > 0) {
        end_ = static_cast<std::size_t>(n);
        // Do sends a request again only while this is false: after the first byte of a reply the
        // daemon has evidently seen the request.
        received_ = true;
        return base::Ok();
      }
      if (n == 0) return base::Fail("EOF");
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return base::Fail(ErrText(errno));
      if (auto e = WaitFor(fd_, POLLIN, deadline_, cancel_, ctx_); !e.empty()) return base::Fail(e);
    }
  }

  int fd_;
  Clock::time_point deadline_;
  const CancelFd& cancel_;
  const base::Context& ctx_;
  std::array<char, 4096> buf_{};
  std::size_t start_ = 0;
  std::size_t end_ = 0;
  bool received_ = false;
};

namespace {

// Joins the chunks of a body: a size line in hexadecimal, that many bytes, a line end, and so on
// until size 0. "5\r\nhello\r\n0\r\n\r\n" gives "hello". Sizes come from the peer, so each is
// checked before memory is reserved for it.
base::Result<std::string> ReadChunked(BufferedConn& r) {
  std::string out;
  for (;;) {
    auto line = r.ReadLine();
    if (!line) return base::WrapFail("chunk size line", line.error());
    std::string_view size = base::TrimSpace(*line);
    // Chunk extensions are cut off: "1a;x=y" leaves "1a", which is 26 bytes.
    if (auto semi = size.find(';'); semi != std::string_view::npos) size = size.substr(0, semi);
    int64_t n = 0;
    auto [ptr, ec] = std::from_chars(size.data(), size.data() + size.size(), n, 16);
    // from_chars stops at the first character it cannot use, so ptr has to reach the end;
    // otherwise "5g" would pass as 5.
    if (size.empty() || ec != std::errc() || ptr != size.data() + size.size()) {
      return base::Fail(fmt::format("parse chunk size {}: strconv.ParseInt: parsing {}: {}", base::Quote(size),
                                    base::Quote(size),
                                    ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax"));
    }
    // from_chars accepts a leading minus, and a negative n would turn into a huge size in the
    // casts below.
    if (n < 0) return base::Fail(fmt::format("parse chunk size {}: negative size", base::Quote(size)));
    // The line read here is normally the blank one that closes the body. If a trailer stands there
    // instead, the bytes after it that are already buffered make Do drop the connection rather
    // than keep it.
    if (n == 0) {
      (void)r.ReadLine();  // the end of the chunked body; trailers are not read
      return out;
    }
    // out is within the limit already and n fits in 63 bits, so the sum cannot wrap.
    if (out.size() + static_cast<std::size_t>(n) > kMaxResponseBytes) return base::Fail("response body too large");
    auto data = r.ReadFull(static_cast<std::size_t>(n));
    if (!data) return base::WrapFail("read chunk", data.error());
    out += *data;
    (void)r.ReadLine();  // the rest of the line after the data
  }
}

}  // namespace

// Runs ReadChunked over bytes held in memory by passing them through a socket pair. The writing
// end is shut down after the write, so a body that is cut short meets the end of the stream
// instead of a wait.
base::Result<std::string> ReadChunkedFrom(std::string_view wire) {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return base::Fail(ErrText(errno));
  base::UniqueFd a(sv[0]), b(sv[1]);
  (void)!::write(a.Get(), wire.data(), wire.size());
  ::shutdown(a.Get(), SHUT_WR);
  auto ctx = base::Context::Background();
  CancelFd cancel(ctx);
  BufferedConn conn(b.Get(), Clock::now() + std::chrono::seconds(5), cancel, ctx);
  return ReadChunked(conn);
}

}  // namespace detail

std::string tcpAddr(std::string_view url) {
  std::string_view rest = base::TrimPrefix(url, "http://");
  rest = base::TrimPrefix(rest, "https://");
  if (auto slash = rest.find('/'); slash != std::string_view::npos) rest = rest.substr(0, slash);
  std::string addr(rest);
  if (addr.find(':') == std::string::npos) addr += ":80";
  return addr;
}

std::optional<base::UniqueFd> MinClient::IdleConns::Take() {
  // Take and Put share this lock, so two exchanges running at once cannot be given the same
  // connection.
  std::lock_guard lk(mu);
  while (!fds.empty()) {
    // The newest connection is tried first. It has already left the list when it is polled, so one
    // that fails the check goes away with this local and the loop tries the next.
    base::UniqueFd fd = std::move(fds.back());
    fds.pop_back();
    // One the daemon has closed (or that has anything to read) is dropped.
    pollfd p{fd.Get(), POLLIN | POLLRDHUP, 0};
    if (::poll(&p, 1, 0) == 0) return fd;
  }
  return std::nullopt;
}

// Takes the connection by value: when four are kept already, it is dropped together with the
// parameter.
void MinClient::IdleConns::Put(base::UniqueFd fd) {
  std::lock_guard lk(mu);
  // At most a few: the relay loop and the keep-alive task each use one at a time.
  if (fds.size() < 4) fds.push_back(std::move(fd));
}

MinClient::MinClient(std::string network, const std::string& url, std::string socketPath,
                     std::chrono::milliseconds timeout)
    : network_(std::move(network)), socketPath_(std::move(socketPath)), timeout_(timeout) {
  // A Unix socket has no host to name, so the Host header carries a fixed word and addr_ stays
  // empty; for TCP the same host:port is dialled and sent as Host.
  if (network_ == "unix") {
    host_ = "corvd";
  } else {
    addr_ = tcpAddr(url);
    host_ = addr_;
  }
}

MinClient NewMinClient(std::string network, const std::string& url, std::string socketPath,
                       std::chrono::milliseconds timeout) {
  return MinClient(std::move(network), url, std::move(socketPath), timeout);
}

// Called once for each header line, so the reply's framing builds up in head: keep can only be
// turned off and chunked only on, while a later Content-Length replaces an earlier one.
void ReadReplyHeaderLine(std::string_view line, ReplyHead& head) {
  const std::string lower = base::ToLower(base::TrimSpace(line));
  if (lower.starts_with("content-length:")) {
    std::string_view rest = base::TrimSpace(std::string_view(lower).substr(15));
    int64_t n = 0;
    auto [ptr, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), n);
    if (ec != std::errc() || ptr != rest.data() + rest.size()) n = 0;
    // A negative length counts as none, so a length that is present is never below 0.
    head.length = n < 0 ? std::nullopt : std::optional<int64_t>(n);
  } else if (lower.starts_with("connection:")) {
    if (lower.find("close") != std::string::npos) head.keep = false;
  } else if (lower.starts_with("transfer-encoding:")) {
    if (lower.find("chunked") != std::string::npos) head.chunked = true;
  } else if (lower.starts_with(kApprovalTimeoutHeader) && lower.size() > kApprovalTimeoutHeader.size() &&
             lower[kApprovalTimeoutHeader.size()] == ':') {
    // The + 1 steps over the colon checked above; that check keeps a longer name with the same
    // beginning from matching.
    std::string_view rest = base::TrimSpace(std::string_view(lower).substr(kApprovalTimeoutHeader.size() + 1));
    int64_t secs = 0;
    auto [ptr, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), secs);
    if (ec == std::errc() && ptr == rest.data() + rest.size() && secs > 0) head.approvalTimeoutSeconds = secs;
  }
}

std::pair<std::string, std::string> splitHostPort(const std::string& addr) {
  std::string host = addr, port;
  // Without a colon the whole text is the host and the port stays empty.
  if (auto colon = addr.rfind(':'); colon != std::string::npos) {
    host = addr.substr(0, colon);
    port = addr.substr(colon + 1);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return {host, port};
}

namespace {

// Connects without blocking past the deadline; the socket stays non-blocking.
base::Result<base::UniqueFd> ConnectSocket(int family, const sockaddr* sa, socklen_t len, Clock::time_point deadline,
                                           const CancelFd& cancel, const base::Context& ctx) {
  base::UniqueFd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return base::Fail("socket: " + ErrText(errno));
  if (::connect(fd.Get(), sa, len) == 0) return fd;
  // EINPROGRESS is the usual answer on a non-blocking socket: the attempt goes on in the
  // background.
  if (errno != EINPROGRESS && errno != EAGAIN) return base::Fail("connect: " + ErrText(errno));
  if (auto e = WaitFor(fd.Get(), POLLOUT, deadline, cancel, ctx); !e.empty()) return base::Fail(e);
  // Writable only means that the attempt is over. SO_ERROR tells how it ended: 0 for a connection,
  // otherwise the error number, such as ECONNREFUSED.
  int soErr = 0;
  socklen_t l = sizeof soErr;
  if (::getsockopt(fd.Get(), SOL_SOCKET, SO_ERROR, &soErr, &l) != 0) return base::Fail("connect: " + ErrText(errno));
  if (soErr != 0) return base::Fail("connect: " + ErrText(soErr));
  return fd;
}

base::Result<base::UniqueFd> DialUnix(const std::string& path, Clock::time_point deadline, const CancelFd& cancel,
                                      const base::Context& ctx) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // The path has to be shorter than sun_path, so that at least one zero byte of the cleared
  // structure is left behind it as the terminator.
  if (path.size() >= sizeof sa.sun_path) return base::Fail("dial unix " + path + ": socket path too long");
  std::memcpy(sa.sun_path, path.data(), path.size());
  auto fd = ConnectSocket(AF_UNIX, reinterpret_cast<sockaddr*>(&sa), sizeof sa, deadline, cancel, ctx);
  if (!fd) return base::WrapFail("dial unix " + path, fd.error());
  // Checked before anything is sent.
  if (auto st = CheckSocketPeerUser(fd->Get(), ::geteuid()); !st)
    return base::WrapFail("dial unix " + path, st.error());
  return fd;
}

// Tries the addresses in the resolver's order and returns the first that connects. All attempts
// share one deadline. When none connects, the last failure is reported, or "no address" when the
// list was empty.
base::Result<base::UniqueFd> DialTCP(const std::string& addr, Clock::time_point deadline, const CancelFd& cancel,
                                     const base::Context& ctx) {
  auto addrs = ResolveGateway(addr);
  if (!addrs) return base::Fail("dial tcp: " + addrs.error().Message());
  base::Error last("dial tcp " + addr + ": no address");
  for (const auto& [ss, len] : *addrs) {
    auto fd = ConnectSocket(ss.ss_family, reinterpret_cast<const sockaddr*>(&ss), len, deadline, cancel, ctx);
    if (fd) return fd;
    last = base::Wrap("dial tcp " + addr, fd.error());
  }
  return std::unexpected(last);
}

}  // namespace

base::Result<std::vector<std::pair<sockaddr_storage, socklen_t>>> ResolveGateway(const std::string& addr) {
  auto [host, port] = splitHostPort(addr);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type getaddrinfo would list the same address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) {
    std::string why = rc == EAI_NONAME || rc == EAI_NODATA ? "no such host" : ::gai_strerror(rc);
    return base::Fail("lookup " + host + ": " + why);
  }
  // The addresses are copied by value because the resolver's list is freed before the return;
  // sockaddr_storage has room for either IP family.
  std::vector<std::pair<sockaddr_storage, socklen_t>> out;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    sockaddr_storage ss{};
    std::memcpy(&ss, ai->ai_addr, ai->ai_addrlen);
    out.emplace_back(ss, ai->ai_addrlen);
  }
  ::freeaddrinfo(res);
  return out;
}

base::Status CheckSocketPeerUser(int fd, unsigned want) {
  ucred cred{};
  socklen_t len = sizeof cred;
  // The kernel supplies these credentials, so they do not depend on anything the peer sends.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
    return base::Fail("peer credentials: " + ErrText(errno));
  if (cred.uid != want)
    return base::Fail("the socket is served by another user (uid " + std::to_string(cred.uid) + "); refusing it");
  return {};
}

// Runs one exchange, on a kept connection when there is one. timeout_ bounds the dial, and
// exchangeLimit, or timeout_ when none is given, bounds the rest. Only the first attempt may lead
// to another, so a request is sent at most twice.
base::Result<MinResp> MinClient::Do(const base::Context& ctx, std::string_view method, std::string_view path,
                                    const std::map<std::string, std::string>& headers, std::string_view body,
                                    std::optional<std::chrono::milliseconds> exchangeLimit) const {
  CancelFd cancel(ctx);
  for (int attempt = 0;; ++attempt) {
    // A connection the daemon kept open from an earlier exchange, else a new one.
    std::optional<base::UniqueFd> fd = idle_->Take();
    const bool reused = fd.has_value();
    if (!fd) {
      auto connectDeadline = Clock::now() + timeout_;
      auto dialed = network_ == "unix" ? DialUnix(socketPath_, connectDeadline, cancel, ctx)
                                       : DialTCP(addr_, connectDeadline, cancel, ctx);
      if (!dialed) return std::unexpected(dialed.error());
      fd = std::move(*dialed);
    }
    // Taken after the dial and anew for each attempt, so time spent connecting does not shorten
    // the exchange.
    auto deadline = Clock::now() + exchangeLimit.value_or(timeout_);
    detail::BufferedConn conn(fd->Get(), deadline, cancel, ctx);
    bool reusable = false;
    auto resp = Exchange(conn, method, path, headers, body, reusable);
    // A kept connection the daemon closed while it was idle fails before any byte of a reply:
    // the request is sent again on a new connection (once).
    if (!resp && reused && attempt == 0 && !conn.Received() && !ctx.Done()) continue;
    // Bytes still in conn's buffer vanish with conn, and the next exchange would start in the
    // middle of the stream; such a connection is not kept.
    if (resp && reusable && !conn.Buffered()) idle_->Put(std::move(*fd));
    return resp;
  }
}

// Writes the request, then reads status line, headers and body in stream order, each step going on
// where the last one stopped. reusable is set only at the very end, so every failure leaves the
// caller's false in place.
base::Result<MinResp> MinClient::Exchange(detail::BufferedConn& conn, std::string_view method, std::string_view path,
                                          const std::map<std::string, std::string>& headers, std::string_view body,
                                          bool& reusable) const {
  std::string head;
  head.reserve(256);
  head.append(method).append(" ").append(path).append(" HTTP/1.1\r\n");
  head.append("Host: ").append(host_).append("\r\n");
  for (const auto& [k, v] : headers) head.append(k).append(": ").append(v).append("\r\n");
  // Without a Content-Length an HTTP/1.1 request has no body, so an empty one needs no header.
  if (!body.empty()) head.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
  head.append("\r\n");
  // Head and body leave in one send when the socket takes them, so the daemon does not wake
  // for a head whose body is still to come; a failure names the part it met.
  auto sent = conn.SendOnce(head, body);
  if (!sent) return base::WrapFail("write request", sent.error());
  // With a head of 200 bytes and a body of 1000, a send that took 150 leaves 50 bytes of head for
  // here and then the whole body; one that took 700 skips this and leaves 500 bytes of body.
  if (*sent < head.size()) {
    if (auto st = conn.WriteAll(head.substr(*sent)); !st) return base::WrapFail("write request", st.error());
    *sent = head.size();
  }
  if (const std::size_t bodySent = *sent - head.size(); bodySent < body.size()) {
    if (auto st = conn.WriteAll(body.substr(bodySent)); !st) return base::WrapFail("write body", st.error());
  }

  auto statusLine = conn.ReadLine();
  if (!statusLine) return base::WrapFail("read status line", statusLine.error());
  auto parts = base::SplitN(base::TrimSpace(*statusLine), " ", 3);
  // Two parts are enough, since the reason phrase may be missing; only the version and the status
  // are used.
  if (parts.size() < 2) return base::Fail("malformed status line: " + base::Quote(*statusLine));
  MinResp resp;
  {
    const std::string& s = parts[1];
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), resp.status);
    // The whole field must be digits: "20x" is refused rather than read as 20.
    if (s.empty() || ec != std::errc() || ptr != s.data() + s.size())
      return base::Fail(fmt::format("parse status: strconv.Atoi: parsing {}: invalid syntax", base::Quote(s)));
  }

  // The connection stays open for the next exchange when the reply is HTTP/1.1, its body has a
  // known end and the daemon did not ask to close.
  ReplyHead reply{.keep = parts[0] == "HTTP/1.1"};
  for (;;) {
    auto line = conn.ReadLine();
    if (!line) return base::WrapFail("read headers", line.error());
    std::string_view trimmed = base::TrimSpace(*line);
    // The blank line ends the headers; what follows in conn is the body.
    if (trimmed.empty()) break;
    ReadReplyHeaderLine(trimmed, reply);
  }
  if (reply.approvalTimeoutSeconds) resp.approvalTimeoutSeconds = *reply.approvalTimeoutSeconds;
  const auto& length = reply.length;
  const bool chunked = reply.chunked;
  bool keep = reply.keep;

  base::Result<std::string> data;
  // Nothing is read here, since waiting for a body that never comes would last until the deadline.
  // When the connection is not to be kept, the branches below decide by the headers.
  if (keep && (resp.status == 204 || resp.status == 304 || (resp.status >= 100 && resp.status < 200))) {
    // An HTTP/1.1 reply with no body by its status; the connection stays usable.
    data = std::string();
  } else if (chunked) {
    // Comes before the length because chunked framing overrides a Content-Length in HTTP/1.1.
    data = detail::ReadChunked(conn);
  } else if (length) {
    // Refused before ReadFull reserves the memory. The length is not negative, so the cast keeps
    // its value.
    if (static_cast<uint64_t>(*length) > kMaxResponseBytes)
      data = base::Fail(fmt::format("content length {} exceeds the limit of {} bytes", *length, kMaxResponseBytes));
    else
      data = conn.ReadFull(static_cast<std::size_t>(*length));
  } else {
    // With neither chunks nor a length, only the daemon's close marks the end of the body, so
    // there is no connection left to keep.
    keep = false;
    data = conn.ReadAll();
  }
  if (!data) return base::WrapFail("read body", data.error());
  resp.body = std::move(*data);
  reusable = keep;
  return resp;
}

}  // namespace corvd::shim
