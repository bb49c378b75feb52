/*
 * Runs one HTTP/1.1 exchange at a time with the daemon over a non-blocking unix or TCP socket,
 * driven by the caller's poll loop. Start builds the request and sends it on the kept connection
 * or dials a new one; the caller then polls what PollFor returns, hands the events to Advance
 * until the exchange is over, and collects the outcome with Take. The phases run Connecting,
 * Sending, Receiving, Done, and both replies and failures end in Finish, which decides whether the
 * connection is kept. A reused connection that breaks before any reply byte arrives is dialled
 * anew once.
 */
#include "shim/daemon_link.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "base/strings.hpp"
#include "shim/daemon_wire.hpp"

namespace corvd::shim {

namespace {

constexpr std::size_t kFirstBuffer = 64u << 10;
// A reply's head and chunk framing come on top of the body limit.
constexpr std::size_t kMaxBuffer = kMaxResponseBytes + (1u << 20);

std::string_view View(const std::vector<char>& b, std::size_t from, std::size_t to) {
  return {b.data() + from, to - from};
}

}  // namespace

DaemonLink::DaemonLink(std::string network, const std::string& url, std::string socketPath)
    : network_(std::move(network)), socketPath_(std::move(socketPath)) {
  if (network_ == "unix") {
    // Over a unix socket this only fills the Host header; the connection goes by socketPath_.
    host_ = "corvd";
  } else {
    addr_ = tcpAddr(url);
    host_ = addr_;
  }
}

// The headers must be whole lines, each with its CRLF, since they are pasted in as they are before
// Content-Length and the empty line. Work begins at once, so a failure may already be the result
// when this returns.
void DaemonLink::Start(std::string_view method, std::string_view path, std::string_view headers, std::string_view body,
                       std::chrono::milliseconds connectLimit, std::chrono::milliseconds exchangeLimit) {
  head_.clear();
  head_.append(method).append(" ").append(path).append(" HTTP/1.1\r\nHost: ").append(host_).append("\r\n");
  head_.append(headers);
  if (!body.empty()) head_.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
  head_.append("\r\n");
  body_ = body;
  exchangeLimit_ = exchangeLimit;
  retried_ = false;
  result_.reset();
  // A buffer a large reply grew is given back.
  if (in_.size() > (1u << 20)) std::vector<char>().swap(in_);
  // A descriptor still open here is a connection Finish found reusable. Its exchange limit starts
  // now, while a new dial gets connectLimit first.
  if (fd_) {
    reused_ = true;
    phase_ = Phase::Sending;
    sent_ = got_ = 0;
    received_ = eof_ = headDone_ = false;
    deadline_ = Clock::now() + exchangeLimit_;
    Send();
    return;
  }
  reused_ = false;
  deadline_ = Clock::now() + connectLimit;
  Dial();
}

void DaemonLink::Dial() {
  // A retry comes through here too, so the counters return to zero and the whole request is sent
  // again.
  sent_ = got_ = 0;
  received_ = eof_ = headDone_ = false;
  fd_.Reset();
  phase_ = Phase::Connecting;
  addrs_.clear();
  nextAddr_ = 0;
  if (network_ == "unix") {
    what_ = "dial unix " + socketPath_;
    sockaddr_storage ss{};
    auto& sa = reinterpret_cast<sockaddr_un&>(ss);
    sa.sun_family = AF_UNIX;
    // The path must leave room for the ending zero that the cleared structure supplies: with
    // Linux's 108-byte sun_path, at most 107 bytes.
    if (socketPath_.size() >= sizeof sa.sun_path) return Fail("socket path too long");
    std::memcpy(sa.sun_path, socketPath_.data(), socketPath_.size());
    addrs_.push_back({ss, sizeof sa});
    return ConnectNext();
  }
  what_ = "dial tcp " + addr_;
  auto addrs = ResolveGateway(addr_);
  if (!addrs) {
    what_ = "dial tcp";
    return Fail(addrs.error().Message());
  }
  addrs_ = std::move(*addrs);
  if (addrs_.empty()) return Fail("no address");
  ConnectNext();
}

// Callers make sure an address is left. With two of them, a refusal of the first leads through
// ConnectFailed back here with nextAddr_ at 1, under the same connect deadline; a failure to
// create the socket ends the dial.
void DaemonLink::ConnectNext() {
  // Each address in turn until one accepts; the last one's failure is the error.
  const auto& [ss, len] = addrs_[nextAddr_++];
  fd_.Reset(::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd_) return Fail("socket: " + base::ErrnoText(errno));
  if (ss.ss_family != AF_UNIX) {
    int one = 1;
    ::setsockopt(fd_.Get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  if (::connect(fd_.Get(), reinterpret_cast<const sockaddr*>(&ss), len) == 0) return ConnectDone();
  if (errno == EINPROGRESS || errno == EAGAIN) return;  // the poll loop waits for it
  ConnectFailed(errno);
}

void DaemonLink::ConnectFailed(int err) {
  if (nextAddr_ < addrs_.size()) return ConnectNext();
  Fail("connect: " + base::ErrnoText(err));
}

void DaemonLink::ConnectDone() {
  int soErr = 0;
  socklen_t l = sizeof soErr;
  // A non-blocking connect leaves its outcome in SO_ERROR, and a failed one makes the socket
  // writable too. After an immediate success this reads 0.
  if (::getsockopt(fd_.Get(), SOL_SOCKET, SO_ERROR, &soErr, &l) != 0) return Fail("connect: " + base::ErrnoText(errno));
  if (soErr != 0) return ConnectFailed(soErr);
  // Checked before anything is sent.
  if (network_ == "unix") {
    if (auto st = CheckSocketPeerUser(fd_.Get(), ::geteuid()); !st) return Fail(st.error().Message());
  }
  what_.clear();
  phase_ = Phase::Sending;
  // The exchange gets its full limit from here, whatever the connecting took.
  deadline_ = Clock::now() + exchangeLimit_;
  Send();
}

void DaemonLink::Send() {
  while (sent_ < head_.size() + body_.size()) {
    iovec iov[2];
    int n = 0;
    // sent_ counts head and body as one run. With a head of 100 bytes, a body of 50 and 120 sent,
    // the head is skipped and the last 30 body bytes go out from offset 20.
    if (sent_ < head_.size()) iov[n++] = {head_.data() + sent_, head_.size() - sent_};
    const std::size_t bodyFrom = sent_ > head_.size() ? sent_ - head_.size() : 0;
    if (bodyFrom < body_.size()) iov[n++] = {const_cast<char*>(body_.data()) + bodyFrom, body_.size() - bodyFrom};
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = static_cast<std::size_t>(n);
    ssize_t w = ::sendmsg(fd_.Get(), &msg, MSG_NOSIGNAL);
    if (w >= 0) {
      sent_ += static_cast<std::size_t>(w);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return;  // the poll loop waits for room
    const std::string why = base::ErrnoText(errno);
    // The daemon may have closed the kept connection while it lay idle; on a fresh one the error
    // stands.
    if (RetryFresh()) return;
    return Fail((sent_ < head_.size() ? "write request: " : "write body: ") + why);
  }
  phase_ = Phase::Receiving;
}

void DaemonLink::Receive() {
  for (;;) {
    // The buffer starts at 64 KiB and doubles when full, up to kMaxBuffer; a reply that fills even
    // that is refused.
    if (got_ == in_.size()) {
      if (in_.size() >= kMaxBuffer) return Fail("read body: response body too large");
      in_.resize(std::min(kMaxBuffer, std::max(kFirstBuffer, in_.size() * 2)));
    }
    ssize_t n = ::recv(fd_.Get(), in_.data() + got_, in_.size() - got_, 0);
    if (n > 0) {
      got_ += static_cast<std::size_t>(n);
      received_ = true;
      if (Parse()) return;
      continue;
    }
    if (n == 0) {
      eof_ = true;
      // Once a reply byte has come the daemon has acted on the request, and sending it again could
      // run it twice.
      if (!received_ && RetryFresh()) return;
      // The end of the stream completes a body that has neither length nor chunks, so the reply is
      // parsed once more before it is called cut short.
      if (!Parse() && phase_ == Phase::Receiving) {
        const bool someBody = headDone_ && got_ > headEnd_;
        Fail(std::string(!headDone_ ? (std::memchr(in_.data(), '\n', got_) ? "read headers: " : "read status line: ")
                                    : "read body: ") +
             (someBody ? "unexpected EOF" : "EOF"));
      }
      return;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return;
    const std::string why = base::ErrnoText(errno);
    if (!received_ && RetryFresh()) return;
    return Fail((headDone_ ? "read body: " : "read status line: ") + why);
  }
}

bool DaemonLink::ParseHead() {
  // The head is whole once an empty line has come.
  std::size_t pos = 0;
  // These views point into in_, so the buffer must not grow while they are in use.
  std::vector<std::string_view> lines;
  for (;;) {
    const void* nl = std::memchr(in_.data() + pos, '\n', got_ - pos);
    if (!nl) return false;
    const std::size_t end = static_cast<const char*>(nl) - in_.data() + 1;
    std::string_view line = View(in_, pos, end);
    pos = end;
    // The first line is kept even when blank, so lines[0] exists below and a blank one is refused
    // as malformed.
    if (!lines.empty() && base::TrimSpace(line).empty()) break;
    lines.push_back(line);
  }
  headEnd_ = pos;
  headDone_ = true;
  auto parts = base::SplitN(base::TrimSpace(lines[0]), " ", 3);
  if (parts.size() < 2) {
    Fail("malformed status line: " + base::Quote(lines[0]));
    return true;  // whole, and refused
  }
  const std::string& s = parts[1];
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), status_);
  // The number must fill the whole field: "200x" stops at the x and is refused.
  if (s.empty() || ec != std::errc() || ptr != s.data() + s.size()) {
    Fail(fmt::format("parse status: strconv.Atoi: parsing {}: invalid syntax", base::Quote(s)));
    return true;
  }
  ReplyHead head{.keep = parts[0] == "HTTP/1.1"};
  for (std::size_t i = 1; i < lines.size(); ++i) ReadReplyHeaderLine(lines[i], head);
  keep_ = head.keep;
  chunked_ = head.chunked;
  approval_ = head.approvalTimeoutSeconds;
  length_.reset();
  if (head.length) length_ = static_cast<std::size_t>(*head.length);
  chunkOut_ = chunkIn_ = headEnd_;
  return true;
}

// Joins the chunks in place, right behind the head, and resumes at chunkIn_ when more bytes come.
// With the head ending at 100 and "5\r\nhello\r\n" after it, the data moves from 103 to 100,
// chunkOut_ becomes 105 and chunkIn_ 110.
bool DaemonLink::DecodeChunks() {
  for (;;) {
    const void* nl = std::memchr(in_.data() + chunkIn_, '\n', got_ - chunkIn_);
    if (!nl) return false;
    const std::size_t lineEnd = static_cast<const char*>(nl) - in_.data() + 1;
    std::string_view size = base::TrimSpace(View(in_, chunkIn_, lineEnd));
    if (auto semi = size.find(';'); semi != std::string_view::npos) size = size.substr(0, semi);
    int64_t n = 0;
    auto [ptr, ec] = std::from_chars(size.data(), size.data() + size.size(), n, 16);
    if (size.empty() || ec != std::errc() || ptr != size.data() + size.size()) {
      Fail(fmt::format("read body: parse chunk size {}: strconv.ParseInt: parsing {}: {}", base::Quote(size),
                       base::Quote(size),
                       ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax"));
      return true;
    }
    // from_chars accepts a minus sign, so "-5" gets this far.
    if (n < 0) {
      Fail(fmt::format("read body: parse chunk size {}: negative size", base::Quote(size)));
      return true;
    }
    if (n == 0) {
      // The line that ends the body; trailers are not read.
      const void* last = std::memchr(in_.data() + lineEnd, '\n', got_ - lineEnd);
      if (!last) return false;
      bodyEnd_ = chunkOut_;
      const std::size_t after = static_cast<const char*>(last) - in_.data() + 1;
      if (after != got_) keep_ = false;  // bytes past the reply: the connection cannot be reused
      return true;
    }
    // Judged by the announced size, before any of the chunk's data is waited for.
    if (chunkOut_ - headEnd_ + static_cast<std::size_t>(n) > kMaxResponseBytes) {
      Fail("read body: response body too large");
      return true;
    }
    const std::size_t dataEnd = lineEnd + static_cast<std::size_t>(n);
    // The line end after the data must have come too; until then nothing moves, so the next call
    // can read the size line again.
    if (dataEnd >= got_) return false;
    const void* rest = std::memchr(in_.data() + dataEnd, '\n', got_ - dataEnd);
    if (!rest) return false;
    std::memmove(in_.data() + chunkOut_, in_.data() + lineEnd, static_cast<std::size_t>(n));
    chunkOut_ += static_cast<std::size_t>(n);
    chunkIn_ = static_cast<const char*>(rest) - in_.data() + 1;
  }
}

// True means receiving is over, with a reply or a failure; false asks for more bytes. Chunked
// framing wins over a length.
bool DaemonLink::Parse() {
  if (!headDone_ && !ParseHead()) return false;
  if (phase_ != Phase::Receiving) return true;  // the head was refused
  bool whole = false;
  if (keep_ && (status_ == 204 || status_ == 304 || (status_ >= 100 && status_ < 200))) {
    // An HTTP/1.1 reply with no body by its status.
    bodyEnd_ = headEnd_;
    if (got_ != headEnd_) keep_ = false;
    whole = true;
  } else if (chunked_) {
    whole = DecodeChunks();
    if (phase_ != Phase::Receiving) return true;
  } else if (length_) {
    if (*length_ > kMaxResponseBytes) {
      Fail(fmt::format("read body: content length {} exceeds the limit of {} bytes", *length_, kMaxResponseBytes));
      return true;
    }
    if (got_ - headEnd_ >= *length_) {
      bodyEnd_ = headEnd_ + *length_;
      // With the head ending at 120 and a length of 30, 150 bytes received keep the connection and
      // 152 do not.
      if (got_ != bodyEnd_) keep_ = false;
      whole = true;
    }
  } else {
    // The body runs to the end of the stream.
    keep_ = false;
    if (got_ - headEnd_ > kMaxResponseBytes) {
      Fail("read body: response body too large");
      return true;
    }
    if (eof_) {
      bodyEnd_ = got_;
      whole = true;
    }
  }
  if (!whole) return false;
  Finish(LinkReply{status_, View(in_, headEnd_, bodyEnd_), approval_});
  return true;
}

// Allowed once per Start, and only for a reused connection. The dial runs on what is left of the
// current deadline; ConnectDone then sets a new one.
bool DaemonLink::RetryFresh() {
  if (!reused_ || retried_) return false;
  retried_ = true;
  reused_ = false;
  Dial();
  return true;
}

void DaemonLink::Fail(std::string message) {
  // what_ is set only while dialling, which gives texts such as "dial unix PATH: connect: REASON".
  if (!what_.empty()) message = what_ + ": " + message;
  keep_ = false;
  Finish(base::Fail(std::move(message)));
}

void DaemonLink::Finish(base::Result<LinkReply> r) {
  // Start takes an open descriptor as reusable, so it must be closed here unless the reply was
  // whole, nothing followed it and the stream is still open.
  if (!r || !keep_ || eof_) fd_.Reset();
  what_.clear();
  result_ = std::move(r);
  phase_ = Phase::Done;
  deadline_ = Clock::time_point::max();
}

pollfd DaemonLink::PollFor() const {
  switch (phase_) {
    case Phase::Connecting:
    case Phase::Sending:
      return {fd_.Get(), POLLOUT, 0};
    case Phase::Receiving:
      return {fd_.Get(), POLLIN, 0};
    default:
      // Between exchanges the kept connection is watched for a close by the daemon; poll ignores a
      // descriptor of -1.
      return {fd_ ? fd_.Get() : -1, static_cast<short>(POLLIN | POLLRDHUP), 0};
  }
}

DaemonLink::Clock::time_point DaemonLink::Deadline() const {
  return Busy() ? deadline_ : Clock::time_point::max();
}

void DaemonLink::Advance(short revents) {
  if (!Busy()) {
    // The daemon closed the kept connection (or sent what nobody asked for): it is not reused.
    if (revents != 0) fd_.Reset();
    return;
  }
  if (revents == 0) {
    // The deadline is tested only when no event came, so the caller must also call this with 0
    // after a poll that timed out.
    if (Clock::now() >= deadline_) {
      const char* where = phase_ == Phase::Connecting ? ""
                          : phase_ == Phase::Sending  ? "write request: "
                          : headDone_                 ? "read body: "
                                                      : "read status line: ";
      Fail(std::string(where) + "i/o timeout");
    }
    return;
  }
  switch (phase_) {
    case Phase::Connecting:
      ConnectDone();
      break;
    case Phase::Sending:
      Send();
      break;
    case Phase::Receiving:
      Receive();
      break;
    default:
      break;
  }
}

base::Result<LinkReply> DaemonLink::Take() {
  base::Result<LinkReply> r = result_ ? std::move(*result_) : base::Fail("no exchange");
  result_.reset();
  // The descriptor is left alone, so the next Start can reuse a kept connection.
  phase_ = Phase::Idle;
  return r;
}

void DaemonLink::Abandon() {
  // Closed even if healthy: a late reply to the dropped request would otherwise be read as the
  // answer to the next one.
  fd_.Reset();
  what_.clear();
  result_.reset();
  phase_ = Phase::Idle;
  deadline_ = Clock::time_point::max();
}

}  // namespace corvd::shim
