/*
 * Turns what a handler writes into the bytes of one reply. Write collects small pieces in buf_;
 * Flush, or a piece that would fill the buffer, sends the head and then the bytes through
 * SendData, and Finish sends what is left. The head goes out once, so SendHead settles the body's
 * framing for good. A write that fails there or in SendData is kept in failed_, which makes later
 * calls of Write, Flush and Finish give up at once. After Finish the caller must collect
 * TakeUnsent before the connection carries anything else.
 */
#include "http/conn_writer.hpp"

#include <fmt/format.h>

#include <charconv>
#include <ctime>

#include "http/response.hpp"
#include "http/static_files.hpp"

namespace corvd::http::detail {

namespace {
constexpr std::size_t kBufferLimit = 64 << 10;  // past this, a reply goes out chunked

std::string HttpDate() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}
}  // namespace

// The first status wins. One outside 100 to 999 becomes 500, since a status line needs three
// digits.
void ConnWriter::WriteHeader(int status) {
  if (status_ != 0 || headSent_) return;
  if (status < 100 || status > 999) status = 500;
  status_ = status;
}

// HEAD is not decided here: Write accepts its body and only counts it.
bool ConnWriter::BodyAllowed() const {
  return !((status_ >= 100 && status_ < 200) || status_ == 204 || status_ == 304);
}

base::Status ConnWriter::Write(std::string_view data) {
  if (failed_) return std::unexpected(*failed_);
  if (hijacked_) return base::Fail("http: connection has been hijacked");
  if (status_ == 0) status_ = 200;
  if (!BodyAllowed()) return base::Fail("http: request method or response status code does not allow body");
  written_ += data.size();
  if (head_) return {};
  // Keeps buf_ below the limit: with 60000 bytes held, a piece of 5535 is still buffered, one of
  // 5536 is sent. An empty piece always ends here, so it never reaches SendData.
  if (buf_.size() + data.size() < kBufferLimit) {
    buf_.append(data);
    return {};
  }
  // What is buffered goes first, then the piece itself as the handler holds it.
  if (auto st = Flush(); !st) return st;
  return SendData(data);
}

base::Status ConnWriter::Flush() {
  if (failed_) return std::unexpected(*failed_);
  if (hijacked_) return {};
  if (status_ == 0) status_ = 200;
  if (!headSent_) {
    if (auto st = SendHead(false); !st) return st;
  }
  if (buf_.empty()) return {};
  std::string data;
  data.swap(buf_);
  return SendData(data);
}

// data must not be empty: as a chunk it would read "0", which ends a chunked body. 26 bytes are
// framed as "1a", the data, then a line break.
base::Status ConnWriter::SendData(std::string_view data) {
  sentBody_ += data.size();
  base::Status st;
  if (!chunked_) {
    st = Out(data);
  } else if (data.size() < kBufferLimit) {
    // One write for a small chunk and its framing.
    std::string framed = fmt::format("{:x}\r\n", data.size());
    framed.append(data);
    framed += "\r\n";
    st = Out(framed);
  } else {
    st = Out(fmt::format("{:x}\r\n", data.size()));
    if (st) st = Out(data);
    if (st) st = Out("\r\n");
  }
  if (!st) {
    failed_ = st.error();
    keepAlive_ = false;
  }
  return st;
}

base::Status ConnWriter::SendHead(bool final, std::string_view withBody) {
  headSent_ = true;
  if (!headers_.Has("Date")) headers_.Set("Date", HttpDate());
  if (auto cl = headers_.Find("Content-Length")) {
    // The whole value must be a number: "12x" is dropped, and the body is framed as if no length
    // had been given.
    std::size_t n = 0;
    auto [p, ec] = std::from_chars(cl->data(), cl->data() + cl->size(), n);
    if (ec == std::errc() && p == cl->data() + cl->size())
      declaredLength_ = n;
    else
      headers_.Del("Content-Length");
  }
  if (!BodyAllowed()) {
    // A 304 may state the length the full reply would have had; 1xx and 204 may not.
    if (status_ != 304) headers_.Del("Content-Length");
    headers_.Del("Transfer-Encoding");
  } else if (!declaredLength_) {
    if (final || head_) {
      // The whole body is known (for HEAD: what the handler would have sent).
      if (!(head_ && written_ == 0)) headers_.Set("Content-Length", std::to_string(head_ ? written_ : buf_.size()));
    } else if (http11_) {
      chunked_ = true;
      headers_.Set("Transfer-Encoding", "chunked");
    } else {
      keepAlive_ = false;  // an HTTP/1.0 stream ends with the connection
    }
  }
  if (BodyAllowed() && !headers_.Has("Content-Type") && !buf_.empty())
    headers_.Set("Content-Type", std::string(SniffContentType(buf_)));
  // Comes after the framing, which may have cleared keepAlive_ for an HTTP/1.0 stream.
  if (headers_.HasToken("Connection", "close")) keepAlive_ = false;
  if (!keepAlive_ && !headers_.HasToken("Connection", "close")) headers_.Set("Connection", "close");
  // An HTTP/1.0 client keeps the connection only when told so.
  if (keepAlive_ && !http11_) headers_.Set("Connection", "keep-alive");

  std::string head = fmt::format("HTTP/1.1 {} {}\r\n", status_, StatusText(status_));
  for (const auto& [k, v] : headers_) {
    // Header injection: a value may not carry a line break.
    if (k.find_first_of("\r\n:") != std::string::npos || v.find_first_of("\r\n") != std::string::npos) continue;
    head += k;
    head += ": ";
    head += v;
    head += "\r\n";
  }
  head += "\r\n";
  head.append(withBody);
  sentBody_ += withBody.size();
  if (auto st = Out(head); !st) {
    failed_ = st.error();
    keepAlive_ = false;
    return st;
  }
  return {};
}

base::Status ConnWriter::Out(std::string_view data) {
  if (!finishing_ || !deferFinal_) return stream_.WriteAll(data);
  // Once something is unsent, later parts queue behind it, or a chunked body's end could overtake
  // its data.
  if (unsent_.empty()) {
    bool wantRead = false;
    long n = stream_.WriteNow(data, wantRead);
    if (n == -2) return base::Fail("write: connection broken", base::ErrorKind::Unavailable);
    if (n > 0) data.remove_prefix(static_cast<std::size_t>(n));
  }
  unsent_.append(data);
  return {};
}

bool ConnWriter::Finish() {
  if (hijacked_) return false;
  if (failed_) return false;
  finishing_ = true;
  if (status_ == 0) status_ = 200;
  if (!headSent_) {
    bool sent = SendHead(true, buf_).has_value();
    // Cleared only now, because SendHead reads the body through a view of buf_.
    buf_.clear();
    if (!sent) return false;
  } else {
    if (!buf_.empty()) {
      std::string data;
      data.swap(buf_);
      if (!SendData(data)) return false;
    }
    if (chunked_) {
      if (auto st = Out("0\r\n\r\n"); !st) return false;
    }
  }
  // A body shorter or longer than its declared length leaves the stream unusable.
  if (declaredLength_ && !head_ && BodyAllowed() && sentBody_ != *declaredLength_) return false;
  return keepAlive_;
}

// Only replaces the reply; Finish still has to send it. The status is set directly because
// WriteHeader ignores a second one.
bool ConnWriter::ResetForError() {
  if (headSent_ || hijacked_) return false;
  headers_ = Headers{};
  buf_.clear();
  written_ = 0;
  status_ = 500;
  headers_.Set("Content-Type", "text/plain; charset=utf-8");
  headers_.Set("X-Content-Type-Options", "nosniff");
  if (!head_) {
    buf_ = "Internal Server Error\n";
    written_ = buf_.size();
  }
  return true;
}

}  // namespace corvd::http::detail
