// WebSocket framing (RFC 6455), server side. Our own framing rather than Beast's stream: one
// thread blocks in Read while others write, which a Beast stream does not allow.
#include "http/websocket.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "base/encoding.hpp"
#include "http/websocket_internal.hpp"

namespace corvd::http {

namespace {

constexpr uint8_t kContinuation = 0x0, kText = 0x1, kBinary = 0x2, kClose = 0x8, kPing = 0x9, kPong = 0xA;
constexpr std::string_view kClosedPrefix = "websocket: close ";

std::string_view CloseText(int code) {
  switch (code) {
    case 1000:
      return "normal";
    case 1001:
      return "going away";
    case 1002:
      return "protocol error";
    case 1003:
      return "unsupported data";
    case 1005:
      return "no status";
    case 1006:
      return "abnormal closure";
    case 1007:
      return "invalid payload data";
    case 1008:
      return "policy violation";
    case 1009:
      return "message too big";
    case 1010:
      return "mandatory extension";
    case 1011:
      return "internal server error";
    default:
      return "";
  }
}

// Builds the text in up to three parts: 1000 with reason "bye" gives "websocket: close 1000
// (normal): bye", while 4000, which CloseText does not know, gives "websocket: close 4000" when
// the reason is empty.
base::Error ClosedError(int code, std::string_view reason) {
  std::string msg = fmt::format("{}{}", kClosedPrefix, code);
  if (auto t = CloseText(code); !t.empty()) msg += fmt::format(" ({})", t);
  if (!reason.empty()) msg += fmt::format(": {}", reason);
  return base::Error(std::move(msg), base::ErrorKind::Unavailable);
}

}  // namespace

struct WebSocket::Impl {
  using Clock = std::chrono::steady_clock;

  std::shared_ptr<detail::Conn> conn;
  std::string rbuf;  // bytes read but not yet parsed
  std::size_t rpos = 0;
  std::string subprotocol;
  WebSocketOptions opts;

  // Held for one whole frame, so frames from different threads cannot interleave on the wire. It
  // is never held together with stateMu.
  std::mutex writeMu;
  // Guards the flags and peerCode below. rbuf and rpos have no lock, so only one thread at a time
  // may be parsing frames.
  std::mutex stateMu;
  std::condition_variable stateCv;
  bool closeSent = false;
  bool peerClosed = false;
  bool ended = false;
  // True while a Read call is in ReadMessage; Close uses it to choose between waiting for that
  // thread and reading frames itself.
  bool reading = false;
  std::optional<uint16_t> peerCode;

  detail::FdStream& Stream() { return conn->Stream(); }

  bool Closing() {
    std::lock_guard lk(stateMu);
    return closeSent || peerClosed || ended;
  }

  // Serves buffered bytes before touching the stream, since one stream read can pick up several
  // frames. The deadline is a fixed point in time, so repeated reads share it. After a failure the
  // position may be inside a frame, so the caller cannot resume parsing.
  base::Status ReadExact(char* out, std::size_t n, std::optional<Clock::time_point> deadline) {
    while (n > 0) {
      if (rpos < rbuf.size()) {
        std::size_t take = std::min(n, rbuf.size() - rpos);
        std::memcpy(out, rbuf.data() + rpos, take);
        rpos += take;
        out += take;
        n -= take;
        if (rpos == rbuf.size()) {
          rbuf.clear();
          rpos = 0;
        }
        continue;
      }
      char tmp[16 << 10];
      auto r = Stream().Read(tmp, sizeof tmp, deadline);
      if (!r) return std::unexpected(r.error());
      if (*r == 0) return base::Fail("unexpected EOF", base::ErrorKind::Unavailable);
      rbuf.append(tmp, *r);
    }
    return {};
  }

  // Sends the payload as one unfragmented, unmasked frame. The length takes the shortest form: 125
  // fits in the second byte, 300 becomes 126, 0x01, 0x2C, and 65536 becomes 127 and eight bytes,
  // high byte first. The lock covers only the write, not the building.
  base::Status WriteFrame(uint8_t opcode, std::string_view payload) {
    std::string frame;
    frame.reserve(payload.size() + 10);
    frame += static_cast<char>(0x80 | opcode);
    if (payload.size() < 126) {
      frame += static_cast<char>(payload.size());
    } else if (payload.size() <= 0xFFFF) {
      frame += static_cast<char>(126);
      frame += static_cast<char>((payload.size() >> 8) & 0xFF);
      frame += static_cast<char>(payload.size() & 0xFF);
    } else {
      frame += static_cast<char>(127);
      for (int i = 7; i >= 0; --i)
        frame += static_cast<char>((static_cast<uint64_t>(payload.size()) >> (8 * i)) & 0xFF);
    }
    frame.append(payload);
    std::lock_guard lk(writeMu);
    return Stream().WriteAll(frame);
  }

  // Sends our close frame once; true when this call sent it.
  bool SendClose(uint16_t code, std::string_view reason) {
    {
      std::lock_guard lk(stateMu);
      if (closeSent) return false;
      // Set under the lock and before the write, so two threads closing at once cannot both send.
      // The lock is released first because the write may block.
      closeSent = true;
    }
    std::string payload;
    // 1005 stands for "no status given" and must not appear on the wire, so that frame goes out
    // empty. Otherwise the code takes two of the 125 bytes a control frame may carry, which leaves
    // 123 for the reason.
    if (code != 1005) {
      payload += static_cast<char>(code >> 8);
      payload += static_cast<char>(code & 0xFF);
      payload.append(reason.substr(0, 123));
    }
    (void)WriteFrame(kClose, payload);
    return true;
  }

  void End() {
    {
      std::lock_guard lk(stateMu);
      // Set before Shutdown, so a reader whose blocked read then fails finds the flag and reports
      // a closed connection, not an abnormal closure.
      ended = true;
    }
    Stream().Shutdown();
    stateCv.notify_all();
  }

  base::Error Protocol(uint16_t code, std::string_view why) {
    SendClose(code, why);
    End();
    return ClosedError(code, why);
  }

  // Refuses an oversized message: skips its payload so the peer can finish sending and read
  // our close frame, waits briefly for its answer, then ends.
  base::Error TooBig(uint64_t len, std::optional<Clock::time_point> deadline) {
    SendClose(1009, "");
    auto until = Clock::now() + std::chrono::seconds(2);
    if (deadline && *deadline < until) until = *deadline;
    // The mask key has not been read yet, hence len + 4. A 100000-byte frame is drained as 65536
    // and then 34468 bytes. Above 64 MiB nothing is drained and the connection ends right after
    // our close frame.
    if (len <= (64u << 20)) {
      std::string skip(static_cast<std::size_t>(std::min<uint64_t>(len + 4, 64 << 10)), '\0');
      uint64_t left = len + 4;
      bool ok = true;
      while (left > 0 && ok) {
        std::size_t n = static_cast<std::size_t>(std::min<uint64_t>(left, skip.size()));
        ok = ReadExact(skip.data(), n, until).has_value();
        left -= n;
      }
      while (ok) {
        auto f = ReadFrame(until, opts.maxMessageBytes);
        if (!f || f->opcode == kClose) break;
      }
    }
    End();
    return ClosedError(1009, "");
  }

  struct Frame {
    bool fin;
    uint8_t opcode;
    std::string payload;
  };

  // Parses one frame; room is how many payload bytes a data frame may still add to the message.
  // Errors from ReadExact leave the connection for the caller to end, while those from Protocol
  // and TooBig come after it has been ended.
  base::Result<Frame> ReadFrame(std::optional<Clock::time_point> deadline, std::size_t room) {
    unsigned char h[2];
    if (auto st = ReadExact(reinterpret_cast<char*>(h), 2, deadline); !st) return std::unexpected(st.error());
    Frame f;
    f.fin = h[0] & 0x80;
    f.opcode = h[0] & 0x0F;
    if (h[0] & 0x70) return std::unexpected(Protocol(1002, "reserved bits set"));
    if (!(h[1] & 0x80)) return std::unexpected(Protocol(1002, "client frame not masked"));
    uint64_t len = h[1] & 0x7F;
    if (len == 126) {
      unsigned char e[2];
      if (auto st = ReadExact(reinterpret_cast<char*>(e), 2, deadline); !st) return std::unexpected(st.error());
      len = (uint64_t(e[0]) << 8) | e[1];
    } else if (len == 127) {
      unsigned char e[8];
      if (auto st = ReadExact(reinterpret_cast<char*>(e), 8, deadline); !st) return std::unexpected(st.error());
      len = 0;
      for (unsigned char b : e) len = (len << 8) | b;
      if (len >> 63) return std::unexpected(Protocol(1002, "bad frame length"));
    }
    bool control = f.opcode >= 0x8;
    // Control frames may arrive between the fragments of a message, so they must be small and
    // whole, and they do not count against room.
    if (control && (len > 125 || !f.fin)) return std::unexpected(Protocol(1002, "bad control frame"));
    // Checked before the payload is resized, so a declared length beyond room never causes an
    // allocation of that size.
    if (!control && len > room) return std::unexpected(TooBig(len, deadline));
    unsigned char mask[4];
    if (auto st = ReadExact(reinterpret_cast<char*>(mask), 4, deadline); !st) return std::unexpected(st.error());
    f.payload.resize(static_cast<std::size_t>(len));
    if (len > 0) {
      if (auto st = ReadExact(f.payload.data(), f.payload.size(), deadline); !st) return std::unexpected(st.error());
      for (std::size_t i = 0; i < f.payload.size(); ++i) f.payload[i] = static_cast<char>(f.payload[i] ^ mask[i & 3]);
    }
    return f;
  }

  // Handles the peer's close frame: records it, answers it, ends the connection.
  base::Error OnPeerClose(const std::string& payload) {
    uint16_t code = 1005;
    std::string reason;
    // A close payload starts with a two-byte code: 0x03, 0xE8 is 1000. Without one, 1005 stands
    // in. The casts stop a signed char such as 0xE8 from being sign-extended over the high byte.
    if (payload.size() >= 2) {
      code =
          static_cast<uint16_t>((static_cast<unsigned char>(payload[0]) << 8) | static_cast<unsigned char>(payload[1]));
      reason = payload.substr(2);
    }
    {
      std::lock_guard lk(stateMu);
      peerClosed = true;
      peerCode = code;
    }
    stateCv.notify_all();
    // Sends nothing when our side closed first, as the peer's frame is then the answer to ours.
    SendClose(code, "");
    End();
    return ClosedError(code, reason);
  }

  base::Result<WebSocketMessage> ReadMessage(std::optional<Clock::time_point> deadline) {
    WebSocketMessage msg;
    int msgOp = -1;
    for (;;) {
      // The limit covers the whole message: with a limit of 100 and 60 bytes collected, the next
      // fragment may bring 40. The inner min keeps the unsigned subtraction from wrapping.
      auto f = ReadFrame(deadline, opts.maxMessageBytes - std::min(opts.maxMessageBytes, msg.data.size()));
      if (!f) {
        if (IsWebSocketClosed(f.error())) return std::unexpected(f.error());
        bool wasEnded;
        {
          std::lock_guard lk(stateMu);
          // Must be read before End sets ended, or every failure would look like a local close. A
          // connection that drops without a close from this side becomes 1006.
          wasEnded = ended || closeSent;
        }
        End();
        if (wasEnded) return base::Fail("websocket: use of closed connection", base::ErrorKind::Unavailable);
        return std::unexpected(ClosedError(1006, f.error().Message()));
      }
      switch (f->opcode) {
        case kClose:
          return std::unexpected(OnPeerClose(f->payload));
        // Pings and pongs use continue to skip the fin test below; their fin bit is set and would
        // otherwise finish a half-received message.
        case kPing:
          (void)WriteFrame(kPong, f->payload);
          continue;
        case kPong:
          continue;
        case kText:
        case kBinary:
          if (msgOp != -1) return std::unexpected(Protocol(1002, "expected continuation frame"));
          msgOp = f->opcode;
          msg.type = f->opcode == kText ? MessageType::Text : MessageType::Binary;
          msg.data = std::move(f->payload);
          break;
        case kContinuation:
          if (msgOp == -1) return std::unexpected(Protocol(1002, "unexpected continuation frame"));
          msg.data += f->payload;
          break;
        default:
          return std::unexpected(Protocol(1002, "unknown opcode"));
      }
      if (f->fin) return msg;
    }
  }
};

WebSocket::WebSocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

WebSocket::~WebSocket() {
  if (!impl_) return;
  bool ended;
  {
    std::lock_guard lk(impl_->stateMu);
    ended = impl_->ended;
  }
  if (!ended) {
    impl_->SendClose(1001, "");
    impl_->End();
  }
}

base::Result<WebSocketMessage> WebSocket::Read() {
  {
    std::lock_guard lk(impl_->stateMu);
    if (impl_->ended) return base::Fail("websocket: use of closed connection", base::ErrorKind::Unavailable);
    impl_->reading = true;
  }
  auto r = impl_->ReadMessage(std::nullopt);
  {
    std::lock_guard lk(impl_->stateMu);
    impl_->reading = false;
  }
  impl_->stateCv.notify_all();
  return r;
}

base::Status WebSocket::WriteText(std::string_view data) {
  if (impl_->Closing()) return base::Fail("websocket: close sent", base::ErrorKind::Unavailable);
  return impl_->WriteFrame(kText, data);
}

base::Status WebSocket::WriteBinary(std::string_view data) {
  if (impl_->Closing()) return base::Fail("websocket: close sent", base::ErrorKind::Unavailable);
  return impl_->WriteFrame(kBinary, data);
}

base::Status WebSocket::Ping(std::string_view payload) {
  return impl_->WriteFrame(kPing, payload.substr(0, 125));
}

base::Status WebSocket::Close(uint16_t code, std::string_view reason) {
  auto& im = *impl_;
  // The close frame has already been sent by an earlier call, so this one ends the connection
  // without waiting.
  if (!im.SendClose(code, reason)) {
    im.End();
    return {};
  }
  auto deadline = Impl::Clock::now() + std::chrono::seconds(1);
  std::unique_lock lk(im.stateMu);
  if (im.reading) {
    // The reading thread sees the peer's answer.
    im.stateCv.wait_until(lk, deadline, [&] { return im.peerClosed || im.ended; });
    lk.unlock();
  } else {
    // ReadFrame can reach SendClose and End, which lock stateMu themselves; holding it here would
    // deadlock.
    lk.unlock();
    // Nobody reads: wait for the peer's close frame ourselves, skipping other frames.
    for (;;) {
      auto f = im.ReadFrame(deadline, im.opts.maxMessageBytes);
      if (!f || f->opcode == kClose) break;
    }
  }
  im.End();
  return {};
}

std::optional<uint16_t> WebSocket::PeerCloseCode() const {
  std::lock_guard lk(impl_->stateMu);
  return impl_->peerCode;
}

const std::string& WebSocket::Subprotocol() const {
  return impl_->subprotocol;
}

bool IsWebSocketClosed(const base::Error& err) {
  // Also true for 1006 and for closures this side began over a protocol fault or an oversized
  // message; false for "use of closed connection".
  return err.Is(base::ErrorKind::Unavailable) && err.Message().starts_with(kClosedPrefix);
}

namespace detail {

std::string WebSocketAcceptKey(std::string_view clientKey) {
  std::string input(clientKey);
  // The handshake answer is the Base64 of the raw SHA-1 digest over the client's key text followed
  // by RFC 6455's fixed GUID; the key is not decoded first.
  input += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(input.data(), input.size(), digest, &len, EVP_sha1(), nullptr);
  return base::Base64Encode(std::string_view(reinterpret_cast<const char*>(digest), len));
}

std::unique_ptr<WebSocket> NewServerWebSocket(std::shared_ptr<Conn> conn, std::string leftover, std::string subprotocol,
                                              const WebSocketOptions& opts) {
  auto impl = std::make_unique<WebSocket::Impl>();
  impl->conn = std::move(conn);
  // ReadExact takes these bytes before any from the stream, so frames that arrived ahead of this
  // object are not lost.
  impl->rbuf = std::move(leftover);
  impl->subprotocol = std::move(subprotocol);
  impl->opts = opts;
  return std::make_unique<WebSocket>(std::move(impl));
}

}  // namespace detail
}  // namespace corvd::http
