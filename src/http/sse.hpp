#pragma once
// Server-sent events: a writer for "event:"/"data:" frames and an incremental parser.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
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

// Incremental parser of an event stream, fed with chunks as they arrive (lines may be split
// across chunks; "\n", "\r\n" and "\r" all end a line).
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
  std::string pending_;  // an unfinished line
  bool skipLF_ = false;  // the previous chunk ended with '\r'
  bool bomChecked_ = false;
  SSEEvent cur_;
  bool hasData_ = false;
  std::string lastId_;
};

}  // namespace corvd::http
