#pragma once
// ResponseWriter: how a handler answers. Headers first, then WriteHeader (or the first Write,
// which implies 200), then body bytes. Flush sends what is buffered at once, switching the reply
// to chunked transfer when no Content-Length was set, which is how streams (SSE) go out.
#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "http/headers.hpp"

namespace corvd::http {

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;

  // The headers to send; changes after the status line has gone out have no effect.
  virtual Headers& Header() = 0;
  // Sets the status; only the first call counts.
  virtual void WriteHeader(int status) = 0;
  // Appends body bytes (WriteHeader(200) first when no status was set). Fails once the
  // client has gone or the connection broke.
  virtual base::Status Write(std::string_view data) = 0;
  // Sends the status line, the headers and the buffered body now.
  virtual base::Status Flush() = 0;

  // The status set so far, 0 before any.
  virtual int StatusCode() const = 0;
  // Body bytes accepted by Write so far.
  virtual std::size_t BytesWritten() const = 0;
};

// Records a reply in memory: for handler tests and in-process calls.
class ResponseRecorder : public ResponseWriter {
 public:
  Headers& Header() override { return headers; }
  void WriteHeader(int status) override;
  base::Status Write(std::string_view data) override;
  base::Status Flush() override;
  int StatusCode() const override { return status; }
  std::size_t BytesWritten() const override { return body.size(); }

  int status = 0;  // 0 until written; a handler that writes nothing leaves 0 (a server sends 200)
  Headers headers;
  std::string body;
  int flushes = 0;
};

}  // namespace corvd::http
