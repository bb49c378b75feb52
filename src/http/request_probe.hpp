#pragma once
// Whether the bytes a connection has sent so far hold a request a worker can serve without
// waiting: its whole header, and its whole body or as much of it as the server reads off its
// workers. Bytes that are no request at all count as ready too: the worker answers them.
#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>

namespace corvd::http::detail {

// The longest chunk-size line of a chunked body, extensions included.
inline constexpr std::size_t kMaxChunkLineBytes = 4 << 10;

// True when the bytes a chunked body's parser has left unconsumed (it waits for the rest of a
// chunk-size line, or of the last chunk's trailers) are more than that framing may be: a line
// past kMaxChunkLineBytes, or trailers past trailerLimit. The parser itself would buffer them
// without end.
bool ChunkFramingTooLong(std::string_view unconsumed, std::size_t trailerLimit);

class RequestProbe {
 public:
  // headerLimit: the longest header served (and trailers); bodyBound: body bytes past which
  // the rest is the worker's to read (a longer declared length is handed over with the header).
  // Chunked framing past its bounds is handed over too, for the worker to refuse.
  RequestProbe(std::size_t headerLimit, std::size_t bodyBound);
  ~RequestProbe();
  RequestProbe(const RequestProbe&) = delete;
  RequestProbe& operator=(const RequestProbe&) = delete;

  // Looks at the connection's bytes so far (those seen before, and maybe more); true once a
  // worker should take the request.
  bool Ready(std::string_view bytes);
  // The header is in and asks to be told to go on (Expect: 100-continue) before it sends its
  // body, and its body is not in yet.
  bool WantsContinue() const;
  // The header is in (and parsed).
  bool HeaderDone() const;
  // Once the header is in: the body's declared length (nullopt when chunked or unknown), and the
  // request's whole length with it (header and declared body), as far as the bytes seen tell.
  std::optional<std::size_t> DeclaredBody() const;
  std::optional<std::size_t> DeclaredTotal() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvd::http::detail
