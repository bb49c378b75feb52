/*
 * Turns a plain reply into an event stream at the first relayed message. From then on Write only
 * gathers the handler's answer, and Finish sends it as the closing event.
 */
#include "guard/call_event_writer.hpp"

namespace corvd::guard {

// Each line needs a data line of its own, as a blank line would end the event: "a\n\nb" gives
// "data: a", "data: " and "data: b".
std::string MessageEvent(std::string_view message) {
  std::string out = "event: message\n";
  std::size_t start = 0;
  for (;;) {
    auto nl = message.find('\n', start);
    std::string_view line = message.substr(start, nl == std::string_view::npos ? nl : nl - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out += "data: ";
    out.append(line);
    out += '\n';
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  out += '\n';
  return out;
}

bool CallEventWriter::Relay(std::string_view message) {
  if (finished_) return false;
  if (!streaming_) {
    // A status already set means the plain answer has begun and can no longer become a stream.
    if (out_.StatusCode() != 0) return false;
    out_.Header().Set("Content-Type", "text/event-stream");
    out_.Header().Set("Cache-Control", "no-cache");
    out_.WriteHeader(200);
    streaming_ = true;
  }
  return out_.Write(MessageEvent(message)).has_value() && out_.Flush().has_value();
}

void CallEventWriter::WriteHeader(int status) {
  if (!streaming_) out_.WriteHeader(status);
}

base::Status CallEventWriter::Write(std::string_view data) {
  if (!streaming_) return out_.Write(data);
  if (finished_) return base::Fail("guard: the call's event stream has ended");
  answer_.append(data);
  return {};
}

base::Status CallEventWriter::Flush() {
  return streaming_ ? base::Status{} : out_.Flush();
}

void CallEventWriter::Finish() {
  if (finished_) return;
  // Set first, so the destructor's call after an explicit Finish sends nothing twice.
  finished_ = true;
  if (!streaming_) return;
  std::string_view answer = answer_;
  while (answer.ends_with('\n') || answer.ends_with('\r')) answer.remove_suffix(1);
  if (!answer.empty()) (void)out_.Write(MessageEvent(answer));
  (void)out_.Flush();
}

}  // namespace corvd::guard
