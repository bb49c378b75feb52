/*
 * Turns a socket into a stream whose calls first try the I/O and only then wait: Read and WriteAll
 * loop between the system or OpenSSL call and a poll in WaitFor, until there is a result, an error
 * or a passed deadline. ReadNow, WriteNow and HandshakeStep make the same attempts but hand the
 * waiting back to the caller. A non-null ssl_ switches these calls to TLS, so the handshake has to
 * be finished before application data flows. Writers that had to wait also keep waited_, pace_ and
 * waits_ up to date, which is how a slow peer gets noticed and cut off.
 */
#include "http/fd_stream.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "http/tls_server.hpp"

namespace corvd::http::detail {

namespace {
// Gives poll its timeout in milliseconds: -1 (no limit) without a deadline, 0 once less than a
// millisecond is left. Otherwise the truncated count is raised by one so that poll does not wake
// early: 2.7 ms left becomes 2, then 3. The cap keeps the value within an int; WaitFor simply
// polls again when a capped wait runs out.
int PollTimeout(std::optional<FdStream::Clock::time_point> deadline) {
  if (!deadline) return -1;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - FdStream::Clock::now()).count();
  if (left <= 0) return 0;
  return left > 1'000'000'000 ? 1'000'000'000 : static_cast<int>(left) + 1;
}
}  // namespace

FdStream::~FdStream() {
  // waits_ is not owned but still used here, so the ReplyWaits object has to outlive the stream.
  if (waits_) waits_->Hold(*this, 0, Clock::now());
  if (ssl_) SSL_free(ssl_);
  if (fd_ >= 0) ::close(fd_);
}

bool FdStream::WaitFor(bool wantWrite, std::optional<Clock::time_point> deadline) {
  for (;;) {
    pollfd p{fd_, static_cast<short>(wantWrite ? POLLOUT : POLLIN), 0};
    int timeout = PollTimeout(deadline);
    int r = ::poll(&p, 1, timeout);
    // A hang-up or socket error also makes poll return above 0, so true means "try the call
    // again", not that bytes are there.
    if (r > 0) return true;
    // The timeout is worked out anew from the fixed deadline on each pass, so signals cannot
    // stretch the wait.
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return true;  // let the read or write report it
    if (deadline && Clock::now() >= *deadline) return false;
  }
}

bool FdStream::WaitReadable(std::optional<Clock::time_point> deadline) {
  if (ssl_) {
    std::lock_guard lk(sslMu_);
    // A small read can leave the rest of a record inside OpenSSL. Polling then would wait for
    // further network data although bytes are ready.
    if (SSL_pending(ssl_) > 0) return true;
  }
  return WaitFor(false, deadline);
}

base::Result<std::size_t> FdStream::Read(char* buf, std::size_t n, std::optional<Clock::time_point> deadline) {
  if (ssl_) return TlsRead(buf, n, deadline);
  for (;;) {
    // Receiving comes before any look at the deadline, so data already there is returned even when
    // the deadline has passed. With n at 0 the result is 0 too, which looks like end of stream.
    ssize_t r = ::recv(fd_, buf, n, 0);
    if (r >= 0) return static_cast<std::size_t>(r);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(base::ErrnoError("read", errno));
    if (!WaitReadable(deadline)) return base::Fail("read: i/o timeout", base::ErrorKind::DeadlineExceeded);
  }
}

bool FdStream::WaitToWrite(bool wantWrite, Clock::time_point lastProgress, std::size_t pending) {
  const auto start = Clock::now();
  std::optional<Clock::time_point> deadline;
  // Counted from the last progress, not from now: with a 30 s timeout, progress at 10 s and a wait
  // starting at 12 s, the limit is 40 s. If the pace allows only until 25 s, the earlier time wins
  // below.
  if (writeTimeout_) deadline = lastProgress + *writeTimeout_;
  if (waits_) {
    waits_->Hold(*this, pending, start);
    if (auto paced = waits_->PaceDeadline(pace_, start); paced && (!deadline || *paced < *deadline)) deadline = paced;
  }
  const bool ready = WaitFor(wantWrite, deadline);
  // Time spent is added even when the wait fails, and it accumulates over all waits until
  // ResetPace.
  pace_.waited += Clock::now() - start;
  waited_ = true;
  if (ready) return true;
  // A peer that takes nothing for so long (or too little) keeps no thread of ours: the
  // connection ends, which also wakes a reader of it.
  Shutdown();
  return false;
}

void FdStream::DoneWaiting() {
  if (!waited_) return;
  waited_ = false;
  if (waits_) waits_->Hold(*this, 0, Clock::now());
}

base::Status FdStream::WriteAll(std::string_view data) {
  if (ssl_) return TlsWriteAll(data);
  // The destructor calls DoneWaiting on every way out, errors included, so no pending count stays
  // behind after a failed write.
  struct Done {
    FdStream& s;
    ~Done() { s.DoneWaiting(); }
  } done{*this};
  auto progress = Clock::now();
  while (!data.empty()) {
    // MSG_NOSIGNAL makes a closed peer show up as EPIPE instead of a SIGPIPE that could end the
    // process.
    ssize_t r = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (r > 0) {
      data.remove_prefix(static_cast<std::size_t>(r));
      // Bytes sent before the first wait merely filled the socket buffer and say nothing about the
      // peer's speed. If 60 KB go out at once and 40 KB after a wait, only the 40 KB count.
      if (waited_) pace_.taken += static_cast<std::size_t>(r);
      progress = Clock::now();
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!WaitToWrite(true, progress, data.size()))
        return base::Fail("write: i/o timeout", base::ErrorKind::DeadlineExceeded);
      continue;
    }
    // A return of 0 sets no errno, so EPIPE stands in for it.
    return std::unexpected(base::ErrnoError("write", r < 0 ? errno : EPIPE));
  }
  return {};
}

// Takes no lock and does not close fd_: closing would let the system reuse the number while
// another thread still polls it. Under TLS no close_notify is sent.
void FdStream::Shutdown() {
  ::shutdown(fd_, SHUT_RDWR);
}

void FdStream::ShutdownWrite() {
  if (ssl_) {
    std::lock_guard lk(sslMu_);
    (void)SSL_shutdown(ssl_);  // one try: the close_notify goes out or it does not
    // OpenSSL's error queue belongs to the thread, not the connection. Entries left here could
    // make SSL_get_error misjudge a later call, even on another stream.
    ERR_clear_error();
  }
  ::shutdown(fd_, SHUT_WR);
}

base::Status FdStream::StartTls(ssl_st* ssl, Clock::time_point deadline) {
  // Stored before the handshake, so the destructor frees ssl when the handshake fails as well.
  ssl_ = ssl;
  for (;;) {
    int err;
    {
      std::lock_guard lk(sslMu_);
      ERR_clear_error();
      int r = SSL_do_handshake(ssl_);
      if (r == 1) return {};
      // Has to follow the failed call on the same thread and under the same lock, before another
      // OpenSSL call on this connection changes the state it reads.
      err = SSL_get_error(ssl_, r);
    }
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      if (!WaitFor(err == SSL_ERROR_WANT_WRITE, deadline))
        return base::Fail("tls: handshake: i/o timeout", base::ErrorKind::DeadlineExceeded);
      continue;
    }
    if (err == SSL_ERROR_SYSCALL && errno != 0) return std::unexpected(base::ErrnoError("tls: handshake", errno));
    return base::Failf("tls: handshake: {}", TakeOpenSslErrors());
  }
}

// On WantRead or WantWrite the caller polls Fd() for that direction and calls again; the deadline
// is the caller's to keep. The cause of a failure is dropped, not reported.
FdStream::Progress FdStream::HandshakeStep() {
  if (!ssl_) return Progress::Failed;
  std::lock_guard lk(sslMu_);
  ERR_clear_error();
  int r = SSL_do_handshake(ssl_);
  if (r == 1) return Progress::Done;
  int err = SSL_get_error(ssl_, r);
  if (err == SSL_ERROR_WANT_READ) return Progress::WantRead;
  if (err == SSL_ERROR_WANT_WRITE) return Progress::WantWrite;
  ERR_clear_error();
  return Progress::Failed;
}

long FdStream::ReadNow(char* buf, std::size_t n, bool& wantWrite) {
  wantWrite = false;
  if (!ssl_) {
    for (;;) {
      // No MSG_DONTWAIT is passed here, so not blocking relies on the descriptor being in
      // non-blocking mode.
      ssize_t r = ::recv(fd_, buf, n, 0);
      if (r >= 0) return static_cast<long>(r);
      if (errno == EINTR) continue;
      return errno == EAGAIN || errno == EWOULDBLOCK ? -1 : -2;
    }
  }
  std::lock_guard lk(sslMu_);
  for (;;) {
    ERR_clear_error();
    std::size_t got = 0;
    if (SSL_read_ex(ssl_, buf, n, &got) == 1) return static_cast<long>(got);
    int err = SSL_get_error(ssl_, 0);
    if (err == SSL_ERROR_ZERO_RETURN) return 0;
    if (err == SSL_ERROR_WANT_READ) return -1;
    if (err == SSL_ERROR_WANT_WRITE) {
      wantWrite = true;
      return -1;
    }
    if (err == SSL_ERROR_SYSCALL && errno == EINTR) continue;
    ERR_clear_error();
    // A system-level failure without an errno is taken as the peer closing without a close_notify,
    // and so as end of stream, the same as in TlsRead.
    return err == SSL_ERROR_SYSCALL && errno == 0 ? 0 : -2;
  }
}

// Leaves the write timeout, pace_ and waits_ alone, so callers do their own accounting. After -1
// under TLS the next write must offer the same bytes again, since OpenSSL may already hold a
// record made from them.
long FdStream::WriteNow(std::string_view data, bool& wantRead) {
  wantRead = false;
  if (data.empty()) return 0;
  if (!ssl_) {
    for (;;) {
      ssize_t r = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (r >= 0) return static_cast<long>(r);
      if (errno == EINTR) continue;
      return errno == EAGAIN || errno == EWOULDBLOCK ? -1 : -2;
    }
  }
  std::lock_guard lk(sslMu_);
  for (;;) {
    ERR_clear_error();
    std::size_t wrote = 0;
    if (SSL_write_ex(ssl_, data.data(), data.size(), &wrote) == 1) return static_cast<long>(wrote);
    int err = SSL_get_error(ssl_, 0);
    if (err == SSL_ERROR_WANT_WRITE) return -1;
    if (err == SSL_ERROR_WANT_READ) {
      wantRead = true;
      return -1;
    }
    if (err == SSL_ERROR_SYSCALL && errno == EINTR) continue;
    ERR_clear_error();
    return -2;
  }
}

bool FdStream::HasBuffered() const {
  if (!ssl_) return false;
  std::lock_guard lk(sslMu_);
  return SSL_pending(ssl_) > 0;
}

std::string FdStream::AlpnProtocol() const {
  if (!ssl_) return {};
  std::lock_guard lk(sslMu_);
  const unsigned char* p = nullptr;
  unsigned len = 0;
  SSL_get0_alpn_selected(ssl_, &p, &len);
  // The name is not null-terminated and points into memory owned by ssl_, so it is copied by
  // length while the lock is held.
  return p ? std::string(reinterpret_cast<const char*>(p), len) : std::string();
}

std::string FdStream::ServerName() const {
  if (!ssl_) return {};
  std::lock_guard lk(sslMu_);
  const char* name = SSL_get_servername(ssl_, TLSEXT_NAMETYPE_host_name);
  return name ? name : "";
}

base::Result<std::size_t> FdStream::TlsRead(char* buf, std::size_t n, std::optional<Clock::time_point> deadline) {
  for (;;) {
    int err;
    {
      std::lock_guard lk(sslMu_);
      ERR_clear_error();
      std::size_t got = 0;
      if (SSL_read_ex(ssl_, buf, n, &got) == 1) return got;
      err = SSL_get_error(ssl_, 0);
    }
    if (err == SSL_ERROR_ZERO_RETURN) return std::size_t{0};
    // Either direction can be wanted, since TLS may have to send protocol messages in order to
    // read. The lock is released by now, so a writer on another thread can go on during the wait.
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      if (!WaitFor(err == SSL_ERROR_WANT_WRITE, deadline))
        return base::Fail("read: i/o timeout", base::ErrorKind::DeadlineExceeded);
      continue;
    }
    if (err == SSL_ERROR_SYSCALL) {
      if (errno == EINTR) continue;
      if (errno == 0) return std::size_t{0};
      return std::unexpected(base::ErrnoError("read", errno));
    }
    return base::Failf("read: {}", TakeOpenSslErrors());
  }
}

base::Status FdStream::TlsWriteAll(std::string_view data) {
  struct Done {
    FdStream& s;
    ~Done() { s.DoneWaiting(); }
  } done{*this};
  auto progress = Clock::now();
  while (!data.empty()) {
    int err;
    {
      std::lock_guard lk(sslMu_);
      ERR_clear_error();
      std::size_t wrote = 0;
      if (SSL_write_ex(ssl_, data.data(), data.size(), &wrote) == 1) {
        data.remove_prefix(wrote);
        if (waited_) pace_.taken += wrote;
        progress = Clock::now();
        // Leaving the block drops the lock between successful writes, which gives a reading thread
        // its turn during a long reply.
        continue;
      }
      err = SSL_get_error(ssl_, 0);
    }
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      // data is unchanged across the wait, so the retry passes the same pointer and length, as
      // OpenSSL requires for an unfinished write.
      if (!WaitToWrite(err == SSL_ERROR_WANT_WRITE, progress, data.size()))
        return base::Fail("write: i/o timeout", base::ErrorKind::DeadlineExceeded);
      // Room to write means the peer took bytes, though a record goes out whole.
      progress = Clock::now();
      continue;
    }
    if (err == SSL_ERROR_SYSCALL && errno == EINTR) continue;
    if (err == SSL_ERROR_SYSCALL) return std::unexpected(base::ErrnoError("write", errno ? errno : EPIPE));
    return base::Failf("write: {}", TakeOpenSslErrors());
  }
  return {};
}

}  // namespace corvd::http::detail
