#include "mcp/event_cursor.hpp"

#include <algorithm>
#include <charconv>

namespace corvd::mcp {

bool EventCursorParser::Feed(std::string_view chunk, const std::function<bool(const StreamEvent&)>& fn) {
  std::size_t i = 0;
  if (skipLF_ && !chunk.empty() && chunk.front() == '\n') i = 1;
  skipLF_ = false;
  while (i < chunk.size()) {
    auto end = chunk.find_first_of("\r\n", i);
    if (end == std::string_view::npos) {
      pending_.append(chunk.substr(i));
      break;
    }
    std::string line = std::move(pending_);
    pending_.clear();
    line.append(chunk.substr(i, end - i));
    if (chunk[end] == '\r') {
      if (end + 1 < chunk.size()) {
        if (chunk[end + 1] == '\n') ++end;
      } else {
        skipLF_ = true;  // a "\r\n" split across chunks
      }
    }
    i = end + 1;
    if (!Line(line, fn)) return false;
  }
  return true;
}

bool EventCursorParser::Line(std::string_view line, const std::function<bool(const StreamEvent&)>& fn) {
  if (!bomChecked_) {
    bomChecked_ = true;
    if (line.starts_with("\xEF\xBB\xBF")) line.remove_prefix(3);
  }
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
  auto colon = line.find(':');
  std::string_view field = line.substr(0, colon);
  std::string_view value;
  if (colon != std::string_view::npos) {
    value = line.substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  }
  hasFields_ = true;
  if (field == "data") {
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
    if (digits && ec == std::errc() && p == value.data() + value.size()) cursor_.retry = std::chrono::milliseconds(ms);
  }
  return true;
}

}  // namespace corvd::mcp
