// Reading an event stream so that it can be resumed: ids and retry times move the cursor as
// they are read, events without data are no messages.
#include "mcp/event_cursor.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvd::mcp {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

struct CursorCase {
  const char* name;
  std::vector<std::string> chunks;
  std::vector<std::string> data;  // the events handed out
  std::string lastId;
  std::optional<std::chrono::milliseconds> retry;
  bool sawEvent = true;
};

TEST(EventCursor, FieldsMoveTheCursorAndOnlyEventsWithDataComeOut) {
  const CursorCase cases[] = {
      {"priming event with an empty data line", {"id: 1-0\nretry: 250\ndata: \n\n"}, {}, "1-0", 250ms},
      {"priming event without a data line", {"id: 1-0\nretry: 250\n\n"}, {}, "1-0", 250ms},
      {"the id carries over to events without one", {"id: a\ndata: x\n\ndata: y\n\n"}, {"x", "y"}, "a", {}},
      {"an event cut off by the end of the stream moves nothing",
       {"id: a\ndata: x\n\nid: b\ndata: y\n"},
       {"x"},
       "a",
       {}},
      {"lines split across chunks, CRLF split too",
       {"id: 7", "\r", "\ndata: {\"a\"", ":1}\r\n\r\n"},
       {"{\"a\":1}"},
       "7",
       {}},
      {"a retry that is no number is ignored", {"retry: soon\nretry: 1x\ndata: z\n\n"}, {"z"}, "", {}},
      {"an id with NUL is ignored", {"id: good\n\nid: b\0d\n\n"s}, {}, "good", {}},
      {"comments are no events", {": keep-alive\n\n"}, {}, "", {}, false},
      {"multi-line data joins with line feeds", {"data: a\ndata: b\n\n"}, {"a\nb"}, "", {}},
  };
  for (const auto& c : cases) {
    EventCursor cursor;
    EventCursorParser parser(cursor);
    std::vector<std::string> got;
    for (const auto& chunk : c.chunks)
      parser.Feed(chunk, [&](const StreamEvent& ev) {
        got.push_back(ev.data);
        return true;
      });
    EXPECT_EQ(got, c.data) << c.name;
    EXPECT_EQ(cursor.lastEventId, c.lastId) << c.name;
    EXPECT_EQ(cursor.retry, c.retry) << c.name;
    EXPECT_EQ(parser.SawEvent(), c.sawEvent) << c.name;
  }
}

TEST(EventCursor, ANewConnectionStartsFromTheStreamsLastId) {
  EventCursor cursor;
  {
    EventCursorParser first(cursor);
    first.Feed("id: s-1\nretry: 40\ndata: one\n\n", [](const StreamEvent&) { return true; });
  }
  EventCursorParser second(cursor);
  std::vector<std::string> got;
  // The retry time stays; events without an id of their own keep the stream's last id.
  second.Feed("data: two\n\n", [&](const StreamEvent& ev) {
    got.push_back(ev.data);
    return true;
  });
  EXPECT_EQ(got, std::vector<std::string>{"two"});
  EXPECT_EQ(cursor.lastEventId, "s-1");
  EXPECT_EQ(cursor.retry, 40ms);
}

}  // namespace
}  // namespace corvd::mcp
