#pragma once
// A connected socket in non-blocking mode, read and written with blocking semantics and
// deadlines. Shutdown from another thread wakes a blocked reader or writer at once. After
// StartTls the same calls carry TLS records; reads and writes may still come from two threads
// (a WebSocket), so each OpenSSL call runs under a lock that is never held while waiting.
#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "http/reply_waits.hpp"

struct ssl_st;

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
  // Writes all of data. With a write timeout set, a wait in which the peer takes no byte for
  // that long ends the connection (both directions) and fails with DeadlineExceeded.
  base::Status WriteAll(std::string_view data);
  // The progress deadline of writes; none (the default) waits as long as the peer does.
  void SetWriteTimeout(std::chrono::milliseconds t) { writeTimeout_ = t; }
  // Where the waits of WriteAll are counted and paced (the server's), from now on.
  void SetReplyWaits(ReplyWaits* waits) { waits_ = waits; }
  ReplyWaits* Waits() const { return waits_; }
  // How the current reply's writes have waited; a new reply starts afresh.
  WritePace& Pace() { return pace_; }
  void ResetPace() { pace_ = WritePace{}; }
  // Ends both directions; the descriptor stays open until destruction.
  void Shutdown();
  // Ends our sending side (after a TLS close_notify when TLS is on).
  void ShutdownWrite();

  // Runs the server side of a TLS handshake on the socket; takes ownership of ssl.
  base::Status StartTls(ssl_st* ssl, Clock::time_point deadline);
  // The same without waiting, for one thread that drives many handshakes: AttachTls takes
  // ownership of ssl, and each HandshakeStep goes as far as the bytes at hand allow.
  enum class Progress { Done, WantRead, WantWrite, Failed };
  void AttachTls(ssl_st* ssl) { ssl_ = ssl; }
  Progress HandshakeStep();
  // Reads what is there without waiting: bytes (> 0), 0 at the end, -1 when nothing is there yet
  // (wantWrite set when TLS must write first), -2 on a failure.
  long ReadNow(char* buf, std::size_t n, bool& wantWrite);
  // Writes what the socket takes now: the bytes written (>= 0), -1 when it takes none yet
  // (wantRead set when TLS must read first), -2 on a failure.
  long WriteNow(std::string_view data, bool& wantRead);
  // Decrypted bytes TLS holds that a wait on the socket would not see.
  bool HasBuffered() const;
  bool Tls() const { return ssl_ != nullptr; }
  // The negotiated application protocol and the client's server name ("" when none).
  std::string AlpnProtocol() const;
  std::string ServerName() const;

 private:
  // Waits for the socket to be readable (wantWrite false) or writable; false past the deadline.
  bool WaitFor(bool wantWrite, std::optional<Clock::time_point> deadline);
  base::Result<std::size_t> TlsRead(char* buf, std::size_t n, std::optional<Clock::time_point> deadline);
  base::Status TlsWriteAll(std::string_view data);
  // Waits for room to write (or, for TLS, what wantWrite says) while pending bytes wait; false,
  // with the connection shut down, when no byte went out within the write timeout of the last
  // one or the client takes the reply slower than its pace allows.
  bool WaitToWrite(bool wantWrite, Clock::time_point lastProgress, std::size_t pending);
  // Ends the count of what waited (WaitToWrite counts it), once WriteAll returns.
  void DoneWaiting();

  int fd_;
  ssl_st* ssl_ = nullptr;
  std::optional<std::chrono::milliseconds> writeTimeout_;
  ReplyWaits* waits_ = nullptr;
  WritePace pace_;
  bool waited_ = false;  // WriteAll has waited: what goes out now the client took
  mutable std::mutex sslMu_;
};

}  // namespace corvd::http::detail
