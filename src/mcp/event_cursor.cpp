/*
 * Assembles stream lines into events and keeps the point to resume from. Feed passes each line to
 * Line, which collects fields until a blank line ends the event. An id waits in idBuffer_ until
 * then, so a connection cut in mid-event leaves the cursor at the last finished one.
 */
#include "mcp/event_cursor.hpp"

#include <algorithm>
#include <charconv>

namespace corvd::mcp {

bool EventCursorParser::Feed(std::string_view chunk, const std::function<bool(const StreamEvent&)>& fn) {
  return lines_.Feed(chunk, [&](std::string_view line) { return Line(line, fn); });
}

bool EventCursorParser::Line(std::string_view line, const std::function<bool(const StreamEvent&)>& fn) {
  if (line.empty()) {
    // The event ends: its id becomes the stream's, with or without data.
    if (!hasFields_) return true;
    cursor_.lastEventId = idBuffer_;
    sawEvent_ = true;
    StreamEvent ev = std::move(cur_);
    bool withData = hasData_ && !ev.data.empty();
    cur_ = StreamEvent{};
    hasData_ = false;
    hasFields_ = false;
    return withData ? fn(ev) : true;
  }
  if (line.front() == ':') return true;  // comment (keep-alive)
  const auto [field, value] = http::SSEField(line);
  hasFields_ = true;
  if (field == "data") {
    // Data lines a and b become a, a line feed, then b.
    if (hasData_) cur_.data += '\n';
    cur_.data.append(value);
    hasData_ = true;
  } else if (field == "event") {
    cur_.event = std::string(value);
  } else if (field == "id") {
    if (value.find('\0') == std::string_view::npos) idBuffer_ = std::string(value);
  } else if (field == "retry") {
    bool digits = !value.empty() && std::ranges::all_of(value, [](char c) { return c >= '0' && c <= '9'; });
    long long ms = 0;
    auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), ms);
    // The digits test refuses -5, which from_chars would accept; ec catches overflow.
    if (digits && ec == std::errc() && p == value.data() + value.size()) cursor_.retry = std::chrono::milliseconds(ms);
  }
  return true;
}

}  // namespace corvd::mcp
