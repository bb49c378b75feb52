#pragma once
// DaemonLink: the shim's one connection to the daemon, driven by the caller's poll loop. One
// exchange at a time: the request's head is made in a small string and sent with the body from
// where it lies (the caller's input buffer), the reply is read into one buffer that is kept
// between exchanges, and its body is handed back as a view into that buffer. The connection
// stays open while the daemon keeps it; a kept connection that the daemon closed before any
// byte of a reply is dialled again once and the request sent again. Errors read like the
// platform's ("EOF", "i/o timeout", "connection reset by peer"), prefixed with what was under way.
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/fd.hpp"

namespace corvd::shim {

struct LinkReply {
  int status = 0;
  std::string_view body;  // valid until the next exchange starts
  std::optional<int64_t> approvalTimeoutSeconds;
};

class DaemonLink {
 public:
  using Clock = std::chrono::steady_clock;

  // network "unix" dials socketPath; anything else dials TCP at tcpAddr(url).
  DaemonLink(std::string network, const std::string& url, std::string socketPath);

  // Starts an exchange (none may be running). headers: whole "Name: value\r\n" lines. The
  // body must stay where it is until the exchange ends. connectLimit bounds the dial;
  // exchangeLimit the rest, counted from the moment the connection is there.
  void Start(std::string_view method, std::string_view path, std::string_view headers, std::string_view body,
             std::chrono::milliseconds connectLimit, std::chrono::milliseconds exchangeLimit);
  bool Busy() const { return phase_ != Phase::Idle && phase_ != Phase::Done; }
  bool Done() const { return phase_ == Phase::Done; }

  // What to poll for: the descriptor and events of the running exchange, or of the idle kept
  // connection (to notice the daemon closing it); fd -1 when there is nothing to watch.
  pollfd PollFor() const;
  // When the running exchange times out (max() when none runs).
  Clock::time_point Deadline() const;
  // Moves the exchange on after poll reported revents (0 when poll timed out).
  void Advance(short revents);
  // The ended exchange's reply or error; the link is idle again afterwards.
  base::Result<LinkReply> Take();
  // Drops the running exchange (or the ended one's result) and its connection: the daemon
  // sees the hang-up. The link is idle afterwards.
  void Abandon();

 private:
  enum class Phase { Idle, Connecting, Sending, Receiving, Done };
  void Dial();
  void ConnectNext();
  void ConnectFailed(int err);
  void ConnectDone();
  void Send();
  void Receive();
  // Parses what has arrived; true once the reply is whole.
  bool Parse();
  // True once the head has come whole (a refused one has ended the exchange).
  bool ParseHead();
  bool DecodeChunks();
  void Finish(base::Result<LinkReply> r);
  void Fail(std::string message);
  // A kept connection that failed before any byte of a reply: dial again, once.
  bool RetryFresh();

  std::string network_, socketPath_, addr_, host_;
  base::UniqueFd fd_;
  bool reused_ = false;
  bool retried_ = false;
  Phase phase_ = Phase::Idle;
  Clock::time_point deadline_ = Clock::time_point::max();
  std::chrono::milliseconds exchangeLimit_{0};
  std::string what_;  // "dial unix …" / "dial tcp …" while connecting
  std::vector<std::pair<sockaddr_storage, socklen_t>> addrs_;
  std::size_t nextAddr_ = 0;

  std::string head_;
  std::string_view body_;
  std::size_t sent_ = 0;

  // The reply buffer and what has been read of it.
  std::vector<char> in_;
  std::size_t got_ = 0;
  bool received_ = false;
  bool eof_ = false;
  // After the head: where the body starts, how it is framed, whether the connection stays.
  std::size_t headEnd_ = 0;
  int status_ = 0;
  std::optional<int64_t> approval_;
  std::optional<std::size_t> length_;
  bool chunked_ = false;
  bool keep_ = false;
  bool headDone_ = false;
  // Chunked bodies are decoded in place: decoded bytes end at chunkOut_, undecoded start at chunkIn_.
  std::size_t chunkOut_ = 0, chunkIn_ = 0;
  std::size_t bodyEnd_ = 0;

  std::optional<base::Result<LinkReply>> result_;
};

}  // namespace corvd::shim
