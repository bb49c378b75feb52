// The launcher's signal forwarding lives exactly as long as one start.
#include "sandbox/signal_forwarding.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "base/process.hpp"
#include "sandbox/sandbox.hpp"
#include "support/temp_dir.hpp"

namespace corvd::sandbox {
namespace {

volatile sig_atomic_t gMarked = 0;
void Mark(int) {
  gMarked = 1;
}

void SetHandler(int sig, void (*handler)(int)) {
  struct sigaction sa {};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  ::sigaction(sig, &sa, nullptr);
}

void (*HandlerOf(int sig))(int) {
  struct sigaction sa {};
  ::sigaction(sig, nullptr, &sa);
  return sa.sa_handler;
}

// True when each signal has Mark again and a raised SIGTERM reaches it.
bool MarkIsBack() {
  for (int sig : {SIGTERM, SIGHUP, SIGINT, SIGQUIT})
    if (HandlerOf(sig) != Mark) return false;
  gMarked = 0;
  ::raise(SIGTERM);
  return gMarked == 1;
}

TEST(SignalForwarding, ForwardsWhileItLivesAndPutsTheHandlersBack) {
  for (int sig : {SIGTERM, SIGHUP, SIGINT, SIGQUIT}) SetHandler(sig, Mark);
  {
    auto f = SignalForwarding::Install();
    ASSERT_TRUE(f);
    EXPECT_NE(HandlerOf(SIGTERM), Mark);
    EXPECT_EQ(HandlerOf(SIGINT), Mark);  // interrupts only once asked
    (*f)->IgnoreInterrupts();
    EXPECT_EQ(HandlerOf(SIGINT), SIG_IGN);
    (*f)->ForwardInterrupts();
    gMarked = 0;
    ::raise(SIGTERM);
    ::raise(SIGINT);
    EXPECT_EQ(gMarked, 0);
    unsigned char got[2] = {};
    ASSERT_EQ(::read((*f)->ReadFd(), got, 2), 2);
    EXPECT_EQ(got[0], SIGTERM);
    EXPECT_EQ(got[1], SIGINT);
  }
  EXPECT_TRUE(MarkIsBack());
  for (int sig : {SIGTERM, SIGHUP, SIGINT, SIGQUIT}) SetHandler(sig, SIG_DFL);
}

// One start, in a process of its own (failed_start_main.cpp), with room for only `room` more
// descriptors: "1 " when the handlers were back afterwards, then the start's outcome.
std::string StartWithDescriptorRoom(int room) {
  base::ProcessOptions o;
  o.argv = {corvd::testing::BinaryDir() + "/tests/sandbox/sandbox_failed_start", std::to_string(room)};
  o.stdoutMode = base::Stdio::Pipe;
  auto p = base::Process::Start(o);
  if (!p) return "";
  auto out = (*p)->Communicate();
  (void)(*p)->Wait();
  return out ? out->out : "";
}

// A start that fails at any of its steps, the early ones included, leaves no forwarding behind.
TEST(SignalForwarding, NoStartLeavesItsForwardingBehind) {
  if (auto missing = MissingPrerequisite()) GTEST_SKIP() << missing->Text();
  int descriptorFailures = 0;
  for (int room = 0; room < 48; ++room) {
    const std::string line = StartWithDescriptorRoom(room);
    SCOPED_TRACE("room " + std::to_string(room) + ": " + line);
    // Without an answer the start hung before the forwarding (the machine's bwrap itself may
    // when it is out of descriptors) and was ended by its alarm.
    if (line.empty()) continue;
    EXPECT_EQ(line.substr(0, 2), "1 ");
    const std::string outcome = line.substr(2);
    if (outcome.starts_with("sandbox: pipe failed") || outcome.starts_with("sandbox: socketpair failed"))
      ++descriptorFailures;
    if (outcome.starts_with("exit ")) break;  // the start got as far as bwrap
  }
  // The forwarding's own pipe fails with one descriptor free or none; the others failed later,
  // with the forwarding in place.
  EXPECT_GE(descriptorFailures, 3);
}

}  // namespace
}  // namespace corvd::sandbox
