// The keep-alive loop of one server connection: read a request, run the handler, answer.
#include <fmt/format.h>
#include <sys/socket.h>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstring>
#include <exception>
#include <optional>
#include <typeinfo>

#include "base/encoding.hpp"
#include "base/log.hpp"
#include "http/conn.hpp"
#include "http/conn_writer.hpp"
#include "http/request_probe.hpp"
#include "http/response.hpp"
#include "http/websocket_internal.hpp"

namespace corvd::http::detail {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

namespace {

using Clock = std::chrono::steady_clock;
using HeaderParser = bhttp::request_parser<bhttp::empty_body>;
using BodyParser = bhttp::request_parser<bhttp::string_body>;

constexpr std::size_t kDrainLimit = 256 << 10;  // an unread body up to this is skipped to keep the connection
// The longest request-target served; a longer one is answered 414. The request line may add a
// method and a version to it.
constexpr std::size_t kMaxTargetBytes = 8 << 10;
constexpr std::size_t kMaxRequestLineBytes = kMaxTargetBytes + 64;
// How much of a chunked body the parser is offered at once (what one read of the socket gives).
constexpr std::size_t kChunkedSliceBytes = 16 << 10;

enum class ReadFail { Eof, Timeout, TooLarge, HeaderTooLarge, TargetTooLong, Bad, Io };

// True when the buffer holds more than a request line may be without its end.
bool RequestLineTooLong(const beast::flat_buffer& buf) {
  std::string_view b(static_cast<const char*>(buf.data().data()), buf.size());
  if (b.size() <= kMaxRequestLineBytes) return false;
  return b.substr(0, kMaxRequestLineBytes).find('\n') == std::string_view::npos;
}

// The least pace of a body: after its first grace period, on average minRate bytes a second.
struct BodyPace {
  Clock::time_point start;
  std::chrono::milliseconds grace;
  std::size_t minRate = 0;  // 0: no pace
  std::size_t got = 0;
  // When the bytes so far stop being enough.
  Clock::time_point Deadline() const {
    auto byRate = std::chrono::milliseconds(got * 1000 / minRate);
    return start + std::max<Clock::duration>(grace, byRate);
  }
};

// Feeds the parser from the buffer and the socket until it has its header (headerOnly) or
// the whole message. A pace, when given, bounds each read besides the deadline.
template <class Parser>
std::optional<ReadFail> Fill(FdStream& s, beast::flat_buffer& buf, Parser& p, Clock::time_point deadline,
                             bool headerOnly, BodyPace* pace = nullptr, std::size_t trailerLimit = 0) {
  bool gotBytes = buf.size() > 0;
  bool lineIn = false;  // the parser takes the request line whole, before any field
  // A chunked body is offered to the parser a slice at a time, as it would come from the
  // socket, so that its framing is held to its bounds however much of it is at hand already.
  std::size_t slice = kChunkedSliceBytes;
  for (;;) {
    if (headerOnly ? p.is_header_done() : p.is_done()) return std::nullopt;
    if (headerOnly && !lineIn && RequestLineTooLong(buf)) return ReadFail::TargetTooLong;
    if (buf.size() > 0) {
      beast::error_code ec;
      std::size_t n = 0;
      const std::size_t offered = !headerOnly && p.chunked() ? std::min(buf.size(), slice) : buf.size();
      // The parser throws for a field it cannot store (a name or value past 64 KiB when the
      // header limit allows one, or such a trailer): that is the client's fault, not ours.
      try {
        n = p.put(boost::asio::const_buffer(buf.data().data(), offered), ec);
      } catch (const std::length_error&) {
        return headerOnly ? ReadFail::HeaderTooLarge : ReadFail::Bad;
      } catch (const std::exception&) {
        return ReadFail::Bad;
      }
      buf.consume(n);
      lineIn = lineIn || n > 0;
      if (!ec) continue;
      if (ec != bhttp::error::need_more) {
        if (ec == bhttp::error::body_limit) return ReadFail::TooLarge;
        if (ec == bhttp::error::header_limit) return ReadFail::HeaderTooLarge;
        return ReadFail::Bad;
      }
      if (!headerOnly && p.chunked() &&
          ChunkFramingTooLong(std::string_view(static_cast<const char*>(buf.data().data()), buf.size()), trailerLimit))
        return ReadFail::Bad;
      // More is at hand than the parser was offered: offer it (a longer slice when the parser
      // took nothing of this one) before waiting for the socket.
      if (buf.size() > offered - n) {
        if (n == 0) slice *= 2;
        continue;
      }
    }
    auto space = buf.prepare(16 << 10);
    auto until = pace && pace->minRate != 0 ? std::min(deadline, pace->Deadline()) : deadline;
    auto r = s.Read(static_cast<char*>(space.data()), space.size(), until);
    if (r && pace) pace->got += *r;
    if (!r) return r.error().Is(base::ErrorKind::DeadlineExceeded) ? ReadFail::Timeout : ReadFail::Io;
    if (*r == 0) {
      // A client that closes a kept-alive connection between requests sent nothing: not a bad request.
      if (!gotBytes) return ReadFail::Eof;
      beast::error_code ec;
      p.put_eof(ec);
      if (ec) return gotBytes ? ReadFail::Bad : ReadFail::Eof;
      continue;
    }
    buf.commit(*r);
    gotBytes = true;
  }
}

void WriteSimple(FdStream& s, int status, std::string_view body, const Headers* extra = nullptr) {
  std::string out = fmt::format("HTTP/1.1 {} {}\r\n", status, StatusText(status));
  bool hasType = false;
  if (extra) {
    for (const auto& [k, v] : *extra) {
      if (EqualFold(k, "Content-Length") || EqualFold(k, "Connection")) continue;
      if (k.find_first_of("\r\n:") != std::string::npos || v.find_first_of("\r\n") != std::string::npos) continue;
      if (EqualFold(k, "Content-Type")) hasType = true;
      out += fmt::format("{}: {}\r\n", k, v);
    }
  }
  if (!hasType) out += "Content-Type: text/plain; charset=utf-8\r\n";
  out += fmt::format("Content-Length: {}\r\nConnection: close\r\n\r\n", body.size());
  out += body;
  (void)s.WriteAll(out);
}

// Ends our side and reads what the client still sends before the socket closes: closing with
// unread input resets the connection, and a client still sending (a body we refused) would
// lose the reply.
void LingerClose(FdStream& s) {
  s.ShutdownWrite();
  auto deadline = Clock::now() + std::chrono::seconds(1);
  char scratch[64 << 10];
  std::size_t total = 0;
  while (total < (64u << 20)) {
    auto r = s.Read(scratch, sizeof scratch, deadline);
    if (!r || *r == 0) return;
    total += *r;
  }
}

// Splits the request-target into path, raw path and query; false when it is not one.
bool ParseTarget(std::string_view target, Request& req) {
  std::string_view t = target;
  if (t == "*") {
    req.path = req.rawPath = "*";
    return true;
  }
  if (t.starts_with("http://") || t.starts_with("https://")) {
    t.remove_prefix(t.find("//") + 2);
    auto slash = t.find_first_of("/?");
    t = slash == std::string_view::npos ? std::string_view() : t.substr(slash);
    if (t.empty() || t.front() == '?') return false;
  }
  if (t.empty() || t.front() != '/') return false;
  auto q = t.find('?');
  std::string_view raw = t.substr(0, q);
  if (q != std::string_view::npos) req.rawQuery = std::string(t.substr(q + 1));
  auto decoded = PercentDecode(raw);
  if (!decoded) return false;
  req.path = std::move(*decoded);
  req.rawPath = std::string(raw);
  return true;
}

// The body and upgrade access of the request being served.
class RequestIO : public RequestConn {
 public:
  RequestIO(std::shared_ptr<Conn> conn, beast::flat_buffer& buf, HeaderParser& hp, ConnWriter& writer,
            Clock::time_point deadline, std::function<void()> onHijack, bool continued)
      : conn_(std::move(conn)),
        buf_(buf),
        hp_(hp),
        writer_(writer),
        deadline_(deadline),
        onHijack_(std::move(onHijack)),
        continued_(continued) {}

  base::Result<std::string> ReadBody(std::size_t limit) override {
    if (!valid_) return base::Fail("http: request body read after the handler returned");
    if (failed_) return std::unexpected(*failed_);
    if (done_) return std::string();
    done_ = true;
    if (hp_.is_done()) {
      complete_ = true;
      return std::string();
    }
    if (auto cl = hp_.content_length(); cl && *cl > limit) {
      writer_.ForceClose();
      return Fail(BodyTooLargeError());
    }
    auto& msg = hp_.get();
    if (hp_.get().version() >= 11) {
      auto expect = msg[bhttp::field::expect];
      if (EqualFold(std::string_view(expect.data(), expect.size()), "100-continue") && !writer_.HeadSent() &&
          !continued_)
        (void)conn_->Stream().WriteAll("HTTP/1.1 100 Continue\r\n\r\n");
    }
    BodyParser bp(std::move(hp_));
    bp.body_limit(limit);
    bp.eager(true);
    moved_ = true;
    const ServerOptions& opts = conn_->Server().options;
    BodyPace pace{Clock::now(), opts.bodyGrace, opts.minBodyBytesPerSecond};
    if (auto fail = Fill(conn_->Stream(), buf_, bp, deadline_, false, &pace, opts.maxHeaderBytes)) {
      writer_.ForceClose();  // the connection is not positioned at a next request
      base::log::Debugf("http: {} {}: request body not read: {}", conn_->Peer().remoteAddr, conn_->path,
                        *fail == ReadFail::Timeout ? "too slow" : "too large or bad framing");
      if (*fail == ReadFail::TooLarge) return Fail(BodyTooLargeError());
      return Fail(
          base::Error(*fail == ReadFail::Timeout ? "http: read request body: i/o timeout"
                                                 : "http: read request body: unexpected end or bad framing",
                      *fail == ReadFail::Timeout ? base::ErrorKind::DeadlineExceeded : base::ErrorKind::Unavailable));
    }
    complete_ = true;
    return bp.release().body();
  }

  base::Result<StreamSlot> AcquireStream(std::string_view caller, std::size_t perCaller) override {
    return AcquireStreamSlot(conn_, caller, perCaller);
  }

  base::Result<std::unique_ptr<WebSocket>> UpgradeWebSocket(const Request& req, ResponseWriter& w,
                                                            const WebSocketOptions& opts) override {
    auto refuse = [&](int status, std::string_view msg) -> base::Result<std::unique_ptr<WebSocket>> {
      if (status == 426) w.Header().Set("Sec-WebSocket-Version", "13");
      w.Header().Set("Content-Type", "text/plain; charset=utf-8");
      w.WriteHeader(status);
      (void)w.Write(std::string(msg) + "\n");
      return base::Fail(std::string(msg), base::ErrorKind::InvalidArgument);
    };
    if (!valid_) return base::Fail("websocket: upgrade after the handler returned");
    if (!req.IsWebSocketUpgrade()) return refuse(400, "websocket: the client is not using the websocket protocol");
    if (req.headers.Get("Sec-WebSocket-Version") != "13") return refuse(426, "websocket: unsupported version");
    std::string key(req.headers.Get("Sec-WebSocket-Key"));
    auto decoded = base::Base64Decode(key);
    if (!decoded || decoded->size() != 16)
      return refuse(400, "websocket: not a websocket handshake: bad Sec-WebSocket-Key");
    if (writer_.HeadSent()) return base::Fail("websocket: response already started");
    if (!complete_ && !hp_.is_done()) return refuse(400, "websocket: handshake with a body");
    // A WebSocket is a long-lived stream: it holds a place as long as its connection.
    auto slot = AcquireStreamSlot(conn_, {}, 0);
    if (!slot) {
      bool callerFull = slot.error().Is(base::ErrorKind::Busy);
      if (!callerFull) w.Header().Set("Retry-After", "5");
      return refuse(callerFull ? 429 : 503, slot.error().Message());
    }

    std::string chosen;
    for (const auto& want : opts.subprotocols) {
      if (req.headers.HasToken("Sec-WebSocket-Protocol", want)) {
        chosen = want;
        break;
      }
    }
    std::string head =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: ";
    head += WebSocketAcceptKey(key);
    head += "\r\n";
    if (!chosen.empty()) head += "Sec-WebSocket-Protocol: " + chosen + "\r\n";
    for (const auto& [k, v] : w.Header()) {
      if (EqualFold(k, "Content-Length") || EqualFold(k, "Content-Type") || EqualFold(k, "Transfer-Encoding")) continue;
      if (k.find_first_of("\r\n:") != std::string::npos || v.find_first_of("\r\n") != std::string::npos) continue;
      head.append(k).append(": ").append(v).append("\r\n");
    }
    head += "\r\n";
    writer_.MarkHijacked();
    onHijack_();
    if (auto st = conn_->Stream().WriteAll(head); !st) return std::unexpected(st.error());
    conn_->Enter(Conn::Phase::Hijacked);
    conn_->streamSlot = std::move(*slot);
    std::string leftover(static_cast<const char*>(buf_.data().data()), buf_.size());
    buf_.consume(buf_.size());
    hijacked_ = true;
    return NewServerWebSocket(conn_, std::move(leftover), std::move(chosen), opts);
  }

  bool HoldPeerPlace() override { return detail::HoldPeerPlace(*conn_); }
  void LeavePeerPlace() override { detail::LeavePeerPlace(*conn_); }

  // After the handler: true when the connection is positioned at the next request.
  bool SkipUnreadBody() {
    if (hijacked_) return false;
    if (complete_) return true;
    if (!moved_ && hp_.is_done()) return true;  // there was no body
    if (done_) return false;                    // a read stopped partway (too large, time-out)
    auto body = ReadBody(kDrainLimit);
    return body.has_value();
  }

  void Invalidate() { valid_ = false; }
  bool Hijacked() const { return hijacked_; }

 private:
  // A failed read is final: the connection is no longer at the body's start, so a second read
  // gives the same error rather than an empty body.
  std::unexpected<base::Error> Fail(base::Error e) {
    failed_ = e;
    return std::unexpected(std::move(e));
  }

  std::shared_ptr<Conn> conn_;
  beast::flat_buffer& buf_;
  HeaderParser& hp_;
  ConnWriter& writer_;
  Clock::time_point deadline_;
  std::function<void()> onHijack_;
  bool continued_ = false;  // the head reader told the client to go on already
  bool valid_ = true;
  bool done_ = false;      // a read was attempted
  bool moved_ = false;     // the header parser went into a body parser
  bool complete_ = false;  // the body was read to its end
  bool hijacked_ = false;
  std::optional<base::Error> failed_;
};

// Reads what the client has sent so far without waiting: true when the request in buf (with
// it) is one a worker can serve now (see RequestIn), or the connection has ended or failed (the
// worker's own reads tell).
bool RequestAtHand(FdStream& s, beast::flat_buffer& buf, const ServerOptions& opts) {
  RequestProbe probe(opts.maxHeaderBytes, opts.bodyOffWorkers);
  // A header's worth at most: the rest of a body is read in the head reader, within its budget.
  const std::size_t cap = opts.maxHeaderBytes + 1;
  for (;;) {
    std::string_view have(static_cast<const char*>(buf.data().data()), buf.size());
    if (RequestIn(have, opts, &probe)) return true;
    if (have.size() >= cap) return false;
    auto space = buf.prepare(std::min<std::size_t>(16 << 10, cap - have.size()));
    bool wantWrite = false;
    long r = s.ReadNow(static_cast<char*>(space.data()), space.size(), wantWrite);
    if (r <= 0) return r != -1;
    buf.commit(static_cast<std::size_t>(r));
  }
}

// Runs the handler; a throw is logged and answered with 500 when nothing was sent yet.
void RunHandler(const Handler& h, ConnWriter& w, Request& req) {
  auto report = [&](std::string_view what) {
    base::log::Printf("http: panic serving {} {} {}: {}", req.RemoteAddr(), req.method, req.target, what);
    if (!w.ResetForError()) w.ForceClose();
  };
  try {
    h(w, req);
  } catch (const std::exception& e) {
    report(fmt::format("{} ({})", e.what(), typeid(e).name()));
  } catch (...) {
    report("unknown exception");
  }
}

// Whether a request may use a reserved place (a throw refuses it).
bool ReserveAdmits(const ServerOptions& opts, const Request& req) {
  if (!opts.reserveAdmits) return false;
  try {
    return opts.reserveAdmits(req);
  } catch (const std::exception& e) {
    base::log::Printf("http: reserve admission: {}", e.what());
    return false;
  }
}

// Answers a refused peer: reads its request header first so the client sees the reply.
void Refuse(Conn& conn, beast::flat_buffer& buf, const Response& resp, Clock::time_point deadline) {
  HeaderParser hp;
  hp.header_limit(static_cast<std::uint32_t>(conn.Server().options.maxHeaderBytes));
  hp.body_limit(boost::none);
  (void)Fill(conn.Stream(), buf, hp, deadline, true);
  WriteSimple(conn.Stream(), resp.status, resp.body, &resp.headers);
  LingerClose(conn.Stream());
}

// The TLS handshake of a connection from a TLS listener; false when the connection is done
// (a failed handshake, or a domain validation, which ends once its handshake has shown the
// certificate).
bool StartTls(Conn& conn, Clock::time_point deadline) {
  ssl_st* ssl = conn.tls->NewSession(conn.Stream().Fd());
  if (!ssl) return false;
  if (!conn.Stream().StartTls(ssl, deadline)) return false;
  return TlsEstablished(conn);
}

}  // namespace

bool TlsEstablished(Conn& conn) {
  if (conn.Stream().AlpnProtocol() == "acme-tls/1") {
    conn.Stream().ShutdownWrite();
    return false;
  }
  conn.MutablePeer().tls = true;
  conn.MutablePeer().tlsServerName = conn.Stream().ServerName();
  return true;
}

namespace {

void AnswerBadHeader(FdStream& stream, const PeerInfo& peer, ReadFail fail) {
  switch (fail) {
    case ReadFail::Bad:
      base::log::Debugf("http: {}: malformed request", peer.remoteAddr);
      WriteSimple(stream, 400, "400 Bad Request");
      break;
    case ReadFail::HeaderTooLarge:
      base::log::Debugf("http: {}: request header too large", peer.remoteAddr);
      WriteSimple(stream, 431, "431 Request Header Fields Too Large");
      break;
    case ReadFail::TargetTooLong:
      base::log::Debugf("http: {}: request target too long", peer.remoteAddr);
      WriteSimple(stream, 414, "414 URI Too Long");
      break;
    case ReadFail::Timeout:
      base::log::Debugf("http: {}: request header too slow; closing", peer.remoteAddr);
      return;
    default:
      return;
  }
  LingerClose(stream);
}

void ServeConnLoop(const std::shared_ptr<Conn>& conn) {
  ServerState& st = conn->Server();
  const ServerOptions& opts = st.options;
  FdStream& stream = conn->Stream();

  const bool resumed = conn->started;  // back from the head reader after a quiet spell
  conn->started = true;
  // The head reader shook hands already, unless it could not take the connection.
  if (!resumed && conn->tls && !stream.Tls() &&
      !StartTls(*conn, Clock::now() + std::min(opts.handshakeTimeout, opts.readTimeout)))
    return;

  beast::flat_buffer buf;
  if (!conn->prefetched.empty()) {
    auto space = buf.prepare(conn->prefetched.size());
    std::memcpy(space.data(), conn->prefetched.data(), conn->prefetched.size());
    buf.commit(conn->prefetched.size());
    std::string().swap(conn->prefetched);
  }

  if (conn->overCap) {
    Refuse(*conn, buf, conn->overTotal ? opts.busyReply : opts.connCapReply,
           conn->headerDeadline.value_or(Clock::now() + opts.capReplyTime));
    return;
  }
  if (opts.acceptHook && !resumed) {
    std::optional<Response> refusal;
    try {
      refusal = opts.acceptHook(conn->Peer());
    } catch (const std::exception& e) {
      base::log::Printf("http: accept hook: {}", e.what());
      refusal = Response{500, {}, "Internal Server Error\n"};
    }
    if (refusal) {
      Refuse(*conn, buf, *refusal, Clock::now() + std::min<Clock::duration>(opts.readTimeout, std::chrono::seconds(5)));
      return;
    }
  }

  const auto headerTime = std::min<Clock::duration>(opts.headerTimeout, opts.readTimeout);
  const bool canLeave = CanLeaveWorker(*conn);
  bool first = true;
  for (;;) {
    conn->path.clear();
    if (!conn->Enter(Conn::Phase::Idle)) return;
    // Wait for the next request without a read deadline running on it yet.
    if (buf.size() == 0) {
      auto idleDeadline = Clock::now() + (first ? opts.readTimeout : opts.idleTimeout);
      // While most of the listener's workers are busy, a quiet kept-alive connection waits in
      // the head reader instead, so that idle clients cannot hold every worker.
      for (;;) {
        if (!first && !stream.HasBuffered() && ShouldPark(*conn)) {
          conn->parkUntil = idleDeadline;
          return;
        }
        auto slice = std::min(idleDeadline, Clock::now() + std::chrono::seconds(1));
        if (stream.WaitReadable(slice)) break;
        if (Clock::now() >= idleDeadline) return;
      }
    }
    auto start = Clock::now();
    // A later request whose body is to be read off the workers waits for it in the head reader
    // (the first came through there, or was whole already).
    if (!first && opts.bodyOffWorkers != 0 && canLeave && !RequestAtHand(stream, buf, opts)) {
      conn->prefetched.assign(static_cast<const char*>(buf.data().data()), buf.size());
      conn->parkUntil = start + opts.readTimeout;
      return;
    }
    if (!conn->Enter(Conn::Phase::Active)) return;
    // The header is due a while after its first byte; the whole request within readTimeout.
    auto headerDeadline = first && conn->headerDeadline ? *conn->headerDeadline : start + headerTime;
    auto deadline = start + opts.readTimeout;
    const bool continued = first && std::exchange(conn->continueSent, false);
    first = false;

    HeaderParser hp;
    hp.header_limit(static_cast<std::uint32_t>(opts.maxHeaderBytes));
    hp.body_limit(boost::none);  // the route's limit applies when the body is read
    hp.eager(false);
    if (auto fail = Fill(stream, buf, hp, std::min(headerDeadline, deadline), true)) {
      AnswerBadHeader(stream, conn->Peer(), *fail);
      return;
    }
    if (hp.get().target().size() > kMaxTargetBytes) {
      AnswerBadHeader(stream, conn->Peer(), ReadFail::TargetTooLong);
      return;
    }
    auto& msg = hp.get();
    Request req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    req.proto = msg.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
    for (const auto& f : msg) req.headers.Add(std::string(f.name_string()), std::string(f.value()));
    req.host = std::string(req.headers.Get("Host"));
    req.peer = conn->Peer();
    req.maxBodyBytes = opts.maxBodyBytes;
    if (req.method.empty() || !ParseTarget(req.target, req)) {
      AnswerBadHeader(stream, conn->Peer(), ReadFail::Bad);
      return;
    }
    conn->path = req.path;
    if (conn->inReserve && !ReserveAdmits(opts, req)) {
      base::log::Debugf("http: {}: a reserved place refused to {} {}", conn->Peer().remoteAddr, req.method, req.path);
      WriteSimple(stream, opts.busyReply.status, opts.busyReply.body, &opts.busyReply.headers);
      LingerClose(stream);
      return;
    }

    ConnWriter writer(stream, req.method == "HEAD", msg.version() >= 11, msg.keep_alive(), canLeave);
    auto [ctx, cancel] = base::WithCancel(st.baseCtx);
    // What the handler holds for its reply counts against the reply budget until the request
    // is done (the end of its iteration).
    std::shared_ptr<ReplyAccount> account;
    if (st.replyWaits.Budgeted()) account = std::make_shared<ReplyAccount>(st.replyWaits, stream);
    struct CloseAccount {
      std::shared_ptr<ReplyAccount>& account;
      ~CloseAccount() {
        if (account) account->Close();
      }
    } closeAccount{account};
    req.SetContext(account ? WithReplyAccount(ctx, account) : ctx);
    uint64_t watchId = st.watcher.Watch(stream.Fd(), [cancel] { cancel(); });
    bool watching = true;
    auto unwatch = [&] {
      if (watching) st.watcher.Unwatch(watchId);
      watching = false;
    };
    auto io = std::make_shared<RequestIO>(conn, buf, hp, writer, deadline, unwatch, continued);
    req.SetConn(io);

    RunHandler(st.handler, writer, req);

    unwatch();
    if (io->Hijacked()) {
      cancel();  // the handler has returned; the WebSocket owns the connection now
      return;
    }
    bool positioned = io->SkipUnreadBody();
    io->Invalidate();
    if (!positioned || st.closing) writer.ForceClose();
    bool keep = writer.Finish();
    cancel();
    if (std::string unsent = writer.TakeUnsent(); !unsent.empty()) {
      // The client is not taking its reply: the head reader writes the rest, with the write
      // deadline, and this worker is free for others.
      conn->pendingOut = std::move(unsent);
      conn->closeAfterOut = !keep || !positioned;
      if (!conn->closeAfterOut) {
        conn->prefetched.assign(static_cast<const char*>(buf.data().data()), buf.size());
        conn->parkUntil = Clock::now() + opts.idleTimeout;
      }
      return;
    }
    if (!keep || !positioned) {
      LingerClose(stream);
      return;
    }
  }
}

}  // namespace

void ServeConn(const std::shared_ptr<Conn>& conn) {
  // Whatever fails inside ends this connection only.
  auto report = [&](std::string_view what) {
    base::log::Printf("http: error: connection from {} ended serving {:?}: {}", conn->Peer().remoteAddr, conn->path,
                      what);
    conn->ForceClose();
  };
  try {
    ServeConnLoop(conn);
  } catch (const std::exception& e) {
    report(fmt::format("{} ({})", e.what(), typeid(e).name()));
  } catch (...) {
    report("unknown exception");
  }
}

}  // namespace corvd::http::detail
