// The reading role of a channel: who reads the next message, the waiting caller or the
// background reader, over a pipe whose bytes are the messages.
#include "mcp/read_role.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

namespace corvd::mcp {
namespace {

using namespace std::chrono_literals;

// One byte per message; 'x' ends the channel. Records which thread delivered each byte.
struct PipeChannel {
  // Index 0 is the read end and index 1 the write end, in the order pipe fills them.
  int fds[2] = {-1, -1};
  std::mutex mu;
  std::map<char, std::thread::id> deliveredBy;
  std::atomic<int> reading{0};
  // The highest value reading ever reached; anything above 1 means two threads were inside ReadOne
  // at the same time.
  std::atomic<int> mostReading{0};

  PipeChannel() { EXPECT_EQ(::pipe(fds), 0); }
  ~PipeChannel() {
    ::close(fds[0]);
    if (fds[1] >= 0) ::close(fds[1]);
  }
  void Put(char c) { ASSERT_EQ(::write(fds[1], &c, 1), 1); }
  // Looks the byte up without inserting it. By uses operator[], which adds an entry for an unknown
  // byte, so ask By only after Delivered has said yes.
  bool Delivered(char c) {
    std::lock_guard lk(mu);
    return deliveredBy.contains(c);
  }
  std::thread::id By(char c) {
    std::lock_guard lk(mu);
    return deliveredBy[c];
  }

  ReadRole::Step ReadOne(const base::Context& ctx) {
    int now = ++reading;
    int seen = mostReading.load();
    // A failed exchange reloads seen, so the loop ends once this count is stored or another thread
    // has stored one at least as high.
    while (now > seen && !mostReading.compare_exchange_weak(seen, now)) {
    }
    // Lowers the count on each way out of ReadOne, whether canceled, ended or delivered.
    struct Leave {
      std::atomic<int>& r;
      ~Leave() { --r; }
    } leave{reading};
    for (;;) {
      // Checked before the pipe is touched, so a canceled reader leaves the next byte for whoever
      // reads after it. The 2 ms poll below bounds how long a cancellation goes unnoticed.
      if (ctx.Done()) return ReadRole::Step::Canceled;
      pollfd p{fds[0], POLLIN, 0};
      if (::poll(&p, 1, 2) <= 0) continue;
      char c = 0;
      if (::read(fds[0], &c, 1) != 1 || c == 'x') return ReadRole::Step::Ended;
      std::lock_guard lk(mu);
      deliveredBy[c] = std::this_thread::get_id();
      return ReadRole::Step::Delivered;
    }
  }
};

struct ReadRoleTest : ::testing::Test {
  PipeChannel ch;
  std::pair<base::Context, base::CancelFunc> channelCtx = base::WithCancel(base::Context::Background());
  ReadRole role{[this](const base::Context& c) { return ch.ReadOne(c); }, channelCtx.first};
  void SetUp() override { role.Start(); }
  void TearDown() override {
    // Cancel before Stop: ReadOne leaves its poll loop on an idle pipe only when its context is
    // done.
    channelCtx.second();
    role.Stop();
  }
};

// The caller waits for 'b' but has to read 'a' on the way, so a delivery that does not satisfy its
// own condition must not end its turn.
TEST_F(ReadRoleTest, AWaitingCallerReadsItsOwnReply) {
  std::thread writer([&] {
    // Gives Await time to take over the reading; a byte written at once could go to the background
    // reader.
    std::this_thread::sleep_for(20ms);
    ch.Put('a');
    ch.Put('b');
  });
  role.Await(base::Context::Background(), [&] { return ch.Delivered('b'); });
  writer.join();
  EXPECT_EQ(ch.By('a'), std::this_thread::get_id());
  EXPECT_EQ(ch.By('b'), std::this_thread::get_id());
}

TEST_F(ReadRoleTest, MessagesBetweenCallsAreReadInTheBackground) {
  ch.Put('n');
  // Polls for at most 200 times 5 ms, one second, before the assertion decides.
  for (int i = 0; i < 200 && !ch.Delivered('n'); ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(ch.Delivered('n'));
  EXPECT_NE(ch.By('n'), std::this_thread::get_id());
  // A caller arriving while the background reader waits makes it step aside.
  std::thread writer([&] {
    std::this_thread::sleep_for(20ms);
    ch.Put('r');
  });
  role.Await(base::Context::Background(), [&] { return ch.Delivered('r'); });
  writer.join();
  EXPECT_EQ(ch.By('r'), std::this_thread::get_id());
}

TEST_F(ReadRoleTest, OneReaderAtATimeAndEveryCallerGetsItsReply) {
  std::vector<std::thread> callers;
  for (char c : std::string("pqrstu"))
    callers.emplace_back([&, c] { role.Await(base::Context::Background(), [&] { return ch.Delivered(c); }); });
  std::this_thread::sleep_for(20ms);
  // Written in the reverse of the order the callers started in, so the thread that reads a byte
  // need not be the one waiting for it.
  for (char c : std::string("utsrqp")) ch.Put(c);
  for (auto& t : callers) t.join();
  EXPECT_EQ(ch.mostReading.load(), 1);
}

TEST_F(ReadRoleTest, ACallersContextAndTheChannelsEndStopTheWait) {
  // The condition is never true, so the first Await can return only through its 30 ms timeout and
  // the second only through the 'x' byte.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 30ms);
  role.Await(ctx, [] { return false; });
  EXPECT_TRUE(ctx.Done());
  std::thread ender([&] {
    std::this_thread::sleep_for(20ms);
    ch.Put('x');
  });
  role.Await(base::Context::Background(), [] { return false; });
  ender.join();
}

}  // namespace
}  // namespace corvd::mcp
