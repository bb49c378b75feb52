#pragma once
// Reading a server's event stream so that it can be resumed. The id and retry fields take
// effect as an event source applies them: the last id moves with every event that ends
// (one without data too, such as a server's priming event) and carries over to the next
// connection of the same stream, where it goes out as Last-Event-ID; retry sets the wait
// before reconnecting. Events without data are never handed out as messages.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "http/sse.hpp"

namespace corvd::mcp {

// What one logical stream remembers across its connections. Each stream (a request's reply
// stream, the standalone GET stream) keeps its own.
struct EventCursor {
  std::string lastEventId;
  std::optional<std::chrono::milliseconds> retry;
};

struct StreamEvent {
  std::string event;  // "" when the frame named none
  std::string data;
};

// Parses one connection of a stream, fed with chunks as they arrive.
class EventCursorParser {
 public:
  explicit EventCursorParser(EventCursor& cursor) : cursor_(cursor), idBuffer_(cursor.lastEventId) {}

  // Calls fn for each event with data that the chunk completes; stops early when fn returns
  // false (and returns false).
  bool Feed(std::string_view chunk, const std::function<bool(const StreamEvent&)>& fn);
  // True once any event ended on this connection, a priming event included.
  bool SawEvent() const { return sawEvent_; }

 private:
  // False when fn asked to stop.
  bool Line(std::string_view line, const std::function<bool(const StreamEvent&)>& fn);

  EventCursor& cursor_;
  std::string idBuffer_;
  http::SSELineSplitter lines_;
  StreamEvent cur_;
  bool hasData_ = false;
  bool hasFields_ = false;
  bool sawEvent_ = false;
};

}  // namespace corvd::mcp
