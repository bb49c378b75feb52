#pragma once
// The ResponseWriter of a server connection (internal to the package): buffers the reply,
// sends it with Content-Length when the handler ends, or chunked once the handler flushes. A
// large piece is sent as the handler holds it, never copied: a reply is held once.
#include <cstddef>
#include <optional>
#include <string>
#include <utility>

#include "http/fd_stream.hpp"
#include "http/response_writer.hpp"

namespace corvd::http::detail {

class ConnWriter : public ResponseWriter {
 public:
  // deferFinal: what Finish cannot write at once is kept (TakeUnsent) rather than waited for,
  // so a client that does not read its reply need not hold the thread that made it.
  ConnWriter(FdStream& stream, bool headRequest, bool http11, bool keepAlive, bool deferFinal = false)
      : stream_(stream), head_(headRequest), http11_(http11), keepAlive_(keepAlive), deferFinal_(deferFinal) {
    stream_.ResetPace();  // each reply is paced on its own
  }

  Headers& Header() override { return headers_; }
  void WriteHeader(int status) override;
  base::Status Write(std::string_view data) override;
  base::Status Flush() override;
  int StatusCode() const override { return status_; }
  std::size_t BytesWritten() const override { return written_; }

  // Sends whatever the handler left; false when the connection cannot carry another request.
  bool Finish();
  // After a handler threw: replaces an unsent reply with 500; false when it was already sent.
  bool ResetForError();
  bool HeadSent() const { return headSent_; }
  void MarkHijacked() { hijacked_ = true; }
  void ForceClose() { keepAlive_ = false; }
  // The end of the reply that Finish left for someone else to write ("" when it wrote it all).
  std::string TakeUnsent() { return std::exchange(unsent_, {}); }

 private:
  bool BodyAllowed() const;
  base::Status SendHead(bool final, std::string_view withBody = {});
  base::Status SendData(std::string_view data);
  // Writes to the client: at once, or while finishing a deferring reply, what the socket takes
  // now with the rest kept in unsent_.
  base::Status Out(std::string_view data);

  FdStream& stream_;
  bool head_;
  bool http11_;
  bool keepAlive_;
  Headers headers_;
  int status_ = 0;
  std::string buf_;
  std::size_t written_ = 0;
  bool headSent_ = false;
  bool chunked_ = false;
  std::optional<std::size_t> declaredLength_;
  std::size_t sentBody_ = 0;
  bool hijacked_ = false;
  bool deferFinal_;
  bool finishing_ = false;
  std::string unsent_;
  std::optional<base::Error> failed_;
};

}  // namespace corvd::http::detail
