// The outbox of a session's event stream is bounded in messages and in bytes, so a client that
// does not read its stream cannot make the server hold messages without end.
#include "mcp/stream_outbox.hpp"

#include <gtest/gtest.h>

using corvd::mcp::StreamOutbox;

TEST(StreamOutbox, FullByCountOrBytesRefusesMoreUntilTaken) {
  struct Case {
    const char* name;
    std::size_t size;  // of each message
    std::size_t fits;  // messages taken before the first refusal
  } cases[] = {
      {"small messages: the count bounds", 10, StreamOutbox::kMaxMessages},
      {"1 MiB messages: the bytes bound", 1 << 20, StreamOutbox::kMaxBytes / (1 << 20)},
      {"one message past the byte bound: alone it fits", StreamOutbox::kMaxBytes + 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StreamOutbox box;
    std::size_t taken = 0;
    while (taken < 10000 && box.Push(std::string(c.size, 'm'))) ++taken;
    EXPECT_EQ(taken, c.fits);
    auto all = box.TakeAll();
    EXPECT_EQ(all.size(), c.fits);
    EXPECT_TRUE(box.Empty());
    EXPECT_TRUE(box.Push(std::string(c.size, 'm')));  // room again once taken
  }
}
