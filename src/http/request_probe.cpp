#include "http/request_probe.hpp"

#include <algorithm>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <cstdint>
#include <exception>

#include "http/headers.hpp"

namespace corvd::http::detail {

namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

// A body that keeps nothing but its length.
struct CountedBody {
  using value_type = std::size_t;
  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(bhttp::header<isRequest, Fields>&, value_type& n) : n_(n) {}
    void init(const boost::optional<std::uint64_t>&, beast::error_code& ec) { ec = {}; }
    template <class Buffers>
    std::size_t put(const Buffers& buffers, beast::error_code& ec) {
      ec = {};
      const std::size_t size = beast::buffer_bytes(buffers);
      n_ += size;
      return size;
    }
    void finish(beast::error_code& ec) { ec = {}; }

   private:
    value_type& n_;
  };
};

}  // namespace

bool ChunkFramingTooLong(std::string_view b, std::size_t trailerLimit) {
  if (b.starts_with("\r\n")) b.remove_prefix(2);  // the end of the chunk before
  auto eol = b.find('\n');
  if (eol == std::string_view::npos) return b.size() > kMaxChunkLineBytes + 1;
  if (eol > kMaxChunkLineBytes + 1) return true;
  // A whole line the parser did not take is the last chunk's: what follows are its trailers.
  return b.size() - eol - 1 > trailerLimit;
}

struct RequestProbe::Impl {
  bhttp::request_parser<CountedBody> parser;
  std::size_t headerLimit = 0;
  std::size_t bodyBound = 0;
  std::size_t consumed = 0;
  bool ready = false;
  bool headerDone = false;
  bool expectContinue = false;
};

RequestProbe::RequestProbe(std::size_t headerLimit, std::size_t bodyBound) : impl_(std::make_unique<Impl>()) {
  impl_->parser.header_limit(static_cast<std::uint32_t>(headerLimit));
  impl_->parser.body_limit(boost::none);
  impl_->parser.eager(true);
  impl_->headerLimit = headerLimit;
  impl_->bodyBound = bodyBound;
}

RequestProbe::~RequestProbe() = default;

bool RequestProbe::Ready(std::string_view bytes) {
  Impl& p = *impl_;
  if (p.ready) return true;
  while (p.consumed < bytes.size() && !p.parser.is_done()) {
    beast::error_code ec;
    std::size_t n = 0;
    try {
      n = p.parser.put(boost::asio::const_buffer(bytes.data() + p.consumed, bytes.size() - p.consumed), ec);
    } catch (const std::exception&) {
      ec = bhttp::error::bad_value;  // a field the parser cannot store: the worker refuses it
    }
    p.consumed += n;
    if (ec == bhttp::error::need_more) {
      if (p.parser.is_header_done() && p.parser.chunked() &&
          ChunkFramingTooLong(bytes.substr(p.consumed), p.headerLimit))
        return p.ready = true;
      break;
    }
    // What is no request is the worker's to answer, at once.
    if (ec) return p.ready = true;
    if (n == 0) break;
  }
  if (!p.headerDone && p.parser.is_header_done()) {
    p.headerDone = true;
    // A body declared longer than the bound is the worker's to refuse or read.
    if (auto cl = p.parser.content_length(); cl && *cl > p.bodyBound) return p.ready = true;
    const auto& msg = p.parser.get();
    auto expect = msg[bhttp::field::expect];
    p.expectContinue = msg.version() >= 11 && EqualFold(std::string_view(expect.data(), expect.size()), "100-continue");
  }
  if (p.parser.is_done() || (p.headerDone && p.parser.get().body() >= p.bodyBound)) p.ready = true;
  return p.ready;
}

bool RequestProbe::WantsContinue() const {
  return impl_->headerDone && impl_->expectContinue && !impl_->ready;
}

bool RequestProbe::HeaderDone() const {
  return impl_->headerDone;
}

std::optional<std::size_t> RequestProbe::DeclaredBody() const {
  if (!impl_->headerDone) return std::nullopt;
  auto cl = impl_->parser.content_length();
  if (!cl) return std::nullopt;
  return static_cast<std::size_t>(std::min<std::uint64_t>(*cl, SIZE_MAX / 2));
}

std::optional<std::size_t> RequestProbe::DeclaredTotal() const {
  auto body = DeclaredBody();
  if (!body) return std::nullopt;
  // What the parser took that is not body is the header (a declared length has no framing).
  const std::size_t header = impl_->consumed - std::min(impl_->consumed, impl_->parser.get().body());
  return header + *body;
}

}  // namespace corvd::http::detail
