/*
 * Turns events into text/event-stream frames and turns such a stream back into events. When
 * writing, Send and Comment go through Start, which puts out the headers once, and then write and
 * flush one piece of text. When reading, chunks pass through the line splitter to Line, which
 * gathers fields in cur_ until a blank line completes the event. That state lasts between Feed
 * calls, so one parser must get the chunks of one stream in order.
 */
#include "http/sse.hpp"

#include <charconv>

namespace corvd::http {

std::string FormatSSEEvent(std::string_view event, std::string_view data, std::string_view id) {
  std::string out;
  out.reserve(data.size() + event.size() + 32);
  if (!event.empty()) {
    out += "event: ";
    out += event;
    out += '\n';
  }
  if (!id.empty()) {
    out += "id: ";
    out += id;
    out += '\n';
  }
  // Each line of data is its own "data:" field; a reader joins them with '\n' again.
  std::size_t start = 0;
  for (;;) {
    auto nl = data.find('\n', start);
    std::string_view line = data.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    // A "\r\n" in data counts as one line break, so "a\r\nb" gives the lines "a" and "b".
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out += "data: ";
    out += line;
    out += '\n';
    // Testing only after a line is written gives empty data one "data: " line, without which the
    // parser here would drop the event, and keeps a final break: "a\n" becomes "a" and "".
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  out += '\n';
  return out;
}

base::Status SSEWriter::Start(int status) {
  if (started_) return {};
  // Set before anything is sent, so the headers go out at most once even when the flush fails; the
  // status of a later call is ignored.
  started_ = true;
  w_.Header().Set("Content-Type", "text/event-stream");
  w_.Header().Set("Cache-Control", "no-cache");
  w_.Header().Set("Connection", "keep-alive");
  w_.WriteHeader(status);
  return w_.Flush();
}

base::Status SSEWriter::Send(std::string_view event, std::string_view data, std::string_view id) {
  if (auto st = Start(); !st) return st;
  if (auto st = w_.Write(FormatSSEEvent(event, data, id)); !st) return st;
  return w_.Flush();
}

base::Status SSEWriter::Comment(std::string_view text) {
  if (auto st = Start(); !st) return st;
  std::string line = ": ";
  line += text;
  line += "\n\n";
  if (auto st = w_.Write(line); !st) return st;
  return w_.Flush();
}

std::pair<std::string_view, std::string_view> SSEField(std::string_view line) {
  auto colon = line.find(':');
  std::string_view value;
  if (colon != std::string_view::npos) {
    value = line.substr(colon + 1);
    // Only one space goes, the one FormatSSEEvent adds, so data that itself begins with spaces
    // keeps them.
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  }
  return {line.substr(0, colon), value};
}

std::vector<SSEEvent> SSEParser::Feed(std::string_view chunk) {
  std::vector<SSEEvent> out;
  lines_.Feed(chunk, [&](std::string_view line) {
    Line(line, out);
    return true;
  });
  return out;
}

bool SSEParser::Feed(std::string_view chunk, const std::function<bool(const SSEEvent&)>& fn) {
  // The whole chunk is parsed before fn first runs. When fn stops early, the chunk's remaining
  // events are lost, and LastEventID already counts them.
  for (const auto& ev : Feed(chunk))
    if (!fn(ev)) return false;
  return true;
}

void SSEParser::Line(std::string_view line, std::vector<SSEEvent>& out) {
  if (line.empty()) {
    // A blank line dispatches the event; one without data is dropped.
    if (hasData_) {
      // Must come before the move below, which takes the id out of cur_. An id in a frame without
      // data never gets here.
      if (!cur_.id.empty()) lastId_ = cur_.id;
      out.push_back(std::move(cur_));
    }
    cur_ = SSEEvent{};
    hasData_ = false;
    return;
  }
  if (line.front() == ':') return;  // comment
  const auto [field, value] = SSEField(line);
  if (field == "data") {
    // Asks hasData_ and not whether the text is empty, so an empty first line counts: "data:" then
    // "data: x" gives "\nx".
    if (hasData_) cur_.data += '\n';
    cur_.data.append(value);
    hasData_ = true;
  } else if (field == "event") {
    cur_.event = std::string(value);
  } else if (field == "id") {
    if (value.find('\0') == std::string_view::npos) cur_.id = std::string(value);
  } else if (field == "retry") {
    int ms = 0;
    auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), ms);
    // The number must fill the whole value: "5s" or one too large for an int leaves retry as it
    // was.
    if (ec == std::errc() && p == value.data() + value.size() && !value.empty()) cur_.retry = ms;
  }
}

}  // namespace corvd::http
