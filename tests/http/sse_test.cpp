/*
 * Exercises server-sent events in both directions without a network. SSELineSplitter cuts text
 * chunks into lines, SSEField splits a line into name and value, and SSEParser builds whole
 * events; SSEWriter sends into a ResponseRecorder. Splitter and parser keep state between Feed
 * calls, so each run starts with a new one.
 */
#include "http/sse.hpp"

#include <gtest/gtest.h>

using namespace corvd::http;

// Five blocks yield three events: a lone comment and an event name without data give none.
TEST(SSEParser, EventsSplitAnywhereInTheStream) {
  std::string stream =
      "event: endpoint\r\ndata: /sse/x/message?sessionId=1\r\n\r\n"
      ": keep-alive\n\n"
      "id: 7\nevent: message\ndata: {\"a\":1}\ndata: second line\n\n"
      "data:no space\rretry: 1500\r\r"
      "event: ignored-without-data\n\n";
  // Feed it byte by byte and whole: both give the same events.
  for (std::size_t step : {std::size_t(1), std::size_t(3), stream.size()}) {
    SSEParser p;
    std::vector<SSEEvent> events;
    // At step 1 a CR LF pair arrives in two Feed calls; taken as two line ends, it would add a
    // blank line and end the first event before its data.
    for (std::size_t i = 0; i < stream.size(); i += step) {
      auto got = p.Feed(std::string_view(stream).substr(i, step));
      events.insert(events.end(), got.begin(), got.end());
    }
    ASSERT_EQ(events.size(), 3u) << "step " << step;
    EXPECT_EQ(events[0].event, "endpoint");
    EXPECT_EQ(events[0].data, "/sse/x/message?sessionId=1");
    EXPECT_EQ(events[1].event, "message");
    EXPECT_EQ(events[1].id, "7");
    EXPECT_EQ(events[1].data, "{\"a\":1}\nsecond line");
    EXPECT_EQ(events[2].event, "");
    EXPECT_EQ(events[2].data, "no space");
    EXPECT_EQ(events[2].retry, 1500);
    // The third event has no id, so the earlier one stays.
    EXPECT_EQ(p.LastEventID(), "7");
  }
}

TEST(SSEParser, FormatRoundTrips) {
  std::string frame = FormatSSEEvent("message", "line1\nline2", "42");
  // Data holding a newline needs one data field per line; the parser joins them again.
  EXPECT_EQ(frame, "event: message\nid: 42\ndata: line1\ndata: line2\n\n");
  SSEParser p;
  auto events = p.Feed(frame);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].data, "line1\nline2");
  EXPECT_EQ(events[0].id, "42");
}

TEST(SSEWriter, SetsStreamHeadersAndFlushesEachEvent) {
  ResponseRecorder rec;
  SSEWriter sse(rec);
  ASSERT_TRUE(sse.Send("endpoint", "/x"));
  ASSERT_TRUE(sse.Comment("ping"));
  EXPECT_EQ(rec.status, 200);
  EXPECT_EQ(rec.headers.Get("Content-Type"), "text/event-stream");
  EXPECT_EQ(rec.headers.Get("Cache-Control"), "no-cache");
  EXPECT_EQ(rec.body, "event: endpoint\ndata: /x\n\n: ping\n\n");
  EXPECT_GE(rec.flushes, 2);
}

// The last case ends in a bare CR and still yields its third line, so a CR must end the line at
// once and an LF opening the next chunk be swallowed. Unended text, like the "d" of the first
// case, is not reported.
TEST(SSELineSplitter, LinesEndAtEveryLineBreakAcrossChunks) {
  struct Case {
    std::string name;
    std::vector<std::string> chunks;
    std::vector<std::string> lines;
  } cases[] = {
      {"three line ends", {"a\nb\r\nc\rd"}, {"a", "b", "c"}},
      {"a CR LF split across chunks is one end", {"a\r", "\nb\n"}, {"a", "b"}},
      {"a CR ends a line before a chunk that does not go on with LF", {"a\r", "b\n"}, {"a", "b"}},
      {"a line split across chunks", {"da", "ta: x", "\n"}, {"data: x"}},
      {"a mark before the first line is dropped, later ones kept",
       {"\xEF\xBB\xBF"
        "a\n\xEF\xBB\xBF"
        "b\n"},
       {"a",
        "\xEF\xBB\xBF"
        "b"}},
      {"empty lines", {"\n\r\n\r"}, {"", "", ""}},
  };
  for (const auto& c : cases) {
    SSELineSplitter s;
    std::vector<std::string> lines;
    for (const auto& chunk : c.chunks)
      EXPECT_TRUE(s.Feed(chunk, [&](std::string_view line) {
        lines.emplace_back(line);
        return true;
      }));
    EXPECT_EQ(lines, c.lines) << c.name;
  }
}

TEST(SSELineSplitter, StopsWhenTheReaderAsks) {
  SSELineSplitter s;
  std::vector<std::string> lines;
  EXPECT_FALSE(s.Feed("a\nb\nc\n", [&](std::string_view line) {
    lines.emplace_back(line);
    // Returning false stops the feed after "b" has been delivered, so "c" never arrives.
    return line != "b";
  }));
  EXPECT_EQ(lines, (std::vector<std::string>{"a", "b"}));
}

// The first colon divides the line and one space after it is dropped: two spaces before x leave "
// x".
TEST(SSEField, NameAndValue) {
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"data: x", "data", "x"}, {"data:x", "data", "x"},  {"data:  x", "data", " x"},
      {"data", "data", ""},     {"id: a:b", "id", "a:b"}, {"event:", "event", ""},
  };
  for (const auto& [line, name, value] : cases) {
    const auto [n, v] = SSEField(line);
    EXPECT_EQ(n, name) << line;
    EXPECT_EQ(v, value) << line;
  }
}
