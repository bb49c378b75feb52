#pragma once
// Server-sent events: a writer for "event:"/"data:" frames and an incremental parser.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "http/response_writer.hpp"

namespace corvd::http {

struct SSEEvent {
  std::string event;  // "" when the frame named none (a reader treats that as "message")
  std::string data;   // the data lines joined with '\n'
  std::string id;
  std::optional<int> retry;
};

// Writes an event stream: Start sends the headers (Content-Type "text/event-stream",
// Cache-Control "no-cache", Connection "keep-alive"); each Send is one frame, flushed at once.
class SSEWriter {
 public:
  explicit SSEWriter(ResponseWriter& w) : w_(w) {}
  base::Status Start(int status = 200);
  // "event: <event>\n" (when not empty), "id: <id>\n" (when not empty), one "data: " line per
  // line of data, then a blank line.
  base::Status Send(std::string_view event, std::string_view data, std::string_view id = {});
  // ": <text>\n\n", a keep-alive that readers ignore.
  base::Status Comment(std::string_view text);

 private:
  ResponseWriter& w_;
  bool started_ = false;
};

// The bytes of one frame as SSEWriter::Send writes it.
std::string FormatSSEEvent(std::string_view event, std::string_view data, std::string_view id = {});

// The lines of an event stream, fed with chunks as they arrive: "\n", "\r\n" and "\r" each end
// a line, also a "\r\n" split across two chunks, and a byte-order mark before the first line is
// dropped. Every reader of an event stream splits its lines here.
class SSELineSplitter {
 public:
  // Calls onLine(std::string_view) for each line the chunk completes, in order; stops at once
  // (returning false) when onLine returns false.
  template <typename OnLine>
  bool Feed(std::string_view chunk, OnLine&& onLine) {
    std::size_t i = 0;
    if (skipLF_ && !chunk.empty() && chunk.front() == '\n') i = 1;
    skipLF_ = false;
    while (i < chunk.size()) {
      auto end = chunk.find_first_of("\r\n", i);
      if (end == std::string_view::npos) {
        pending_.append(chunk.substr(i));
        break;
      }
      std::string_view line = chunk.substr(i, end - i);
      if (!pending_.empty()) line = pending_.append(line);
      if (chunk[end] == '\r') {
        if (end + 1 < chunk.size()) {
          if (chunk[end + 1] == '\n') ++end;
        } else {
          skipLF_ = true;  // a "\r\n" split across chunks
        }
      }
      i = end + 1;
      if (!bomChecked_) {
        bomChecked_ = true;
        if (line.starts_with("\xEF\xBB\xBF")) line.remove_prefix(3);
      }
      const bool go = onLine(line);
      pending_.clear();
      if (!go) return false;
    }
    return true;
  }

 private:
  std::string pending_;  // an unfinished line
  bool skipLF_ = false;  // the previous chunk ended with '\r'
  bool bomChecked_ = false;
};

// The field name and value of a line that is not a comment: the text before the first colon
// and the text after it less one leading space; a line without a colon is a name alone.
std::pair<std::string_view, std::string_view> SSEField(std::string_view line);

// Incremental parser of an event stream, fed with chunks as they arrive.
class SSEParser {
 public:
  // Parses a chunk; returns the events it completed.
  std::vector<SSEEvent> Feed(std::string_view chunk);
  // Calls fn for each event the chunk completes; stops early when fn returns false.
  bool Feed(std::string_view chunk, const std::function<bool(const SSEEvent&)>& fn);
  // The id of the last event that carried one (for Last-Event-ID).
  const std::string& LastEventID() const { return lastId_; }

 private:
  void Line(std::string_view line, std::vector<SSEEvent>& out);
  SSELineSplitter lines_;
  SSEEvent cur_;
  bool hasData_ = false;
  std::string lastId_;
};

}  // namespace corvd::http
