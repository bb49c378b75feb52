#pragma once
// The answer to a tools/call whose caller hears the upstream's event stream (a caller in a
// session of its own that accepts event streams). Until the first message to pass on, it is
// the plain writer, and a call without any is answered as JSON. From that message on it is an
// event stream (200): each message of the server's goes as an event as it comes (a question the
// caller answers within its own session, a progress or log notice), and what the handler then
// writes as its answer (one JSON-RPC message, the reply or an error, whatever status it set)
// goes as the last event when the writer is finished.
#include <string>
#include <string_view>

#include "http/headers.hpp"
#include "http/response_writer.hpp"

namespace corvd::guard {

class CallEventWriter : public http::ResponseWriter {
 public:
  explicit CallEventWriter(http::ResponseWriter& out) : out_(out) {}
  ~CallEventWriter() override { Finish(); }
  CallEventWriter(const CallEventWriter&) = delete;
  CallEventWriter& operator=(const CallEventWriter&) = delete;

  // One message of the server's (its JSON text) for the caller; false once the caller has gone,
  // or when the answer was begun already.
  bool Relay(std::string_view message);
  bool Streaming() const { return streaming_; }
  // Sends the answer held as the stream's last event; later writes go nowhere.
  void Finish();

  http::Headers& Header() override { return streaming_ ? ignored_ : out_.Header(); }
  void WriteHeader(int status) override;
  base::Status Write(std::string_view data) override;
  base::Status Flush() override;
  int StatusCode() const override { return streaming_ ? 200 : out_.StatusCode(); }
  std::size_t BytesWritten() const override { return streaming_ ? answer_.size() : out_.BytesWritten(); }

 private:
  http::ResponseWriter& out_;
  bool streaming_ = false;
  bool finished_ = false;
  std::string answer_;
  http::Headers ignored_;
};

// A message as one event of a stream: "event: message", a data line per line of it.
std::string MessageEvent(std::string_view message);

}  // namespace corvd::guard
