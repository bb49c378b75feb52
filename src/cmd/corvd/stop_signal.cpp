#include "cmd/corvd/stop_signal.hpp"

#include <pthread.h>

#include <csignal>
#include <thread>

namespace corvd::cmd {
namespace {

sigset_t StopSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

StopSignal::StopSignal() {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  ctx_ = ctx;
  cancel_ = cancel;
  sigset_t set = StopSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  waiter_ = std::jthread([set, cancel = cancel_] {
    int sig = 0;
    sigwait(&set, &sig);
    cancel();
  });
}

StopSignal::~StopSignal() {
  Unsubscribe();
  // The waiter blocks both signals, so one sent to it alone stays pending for its sigwait and
  // wakes it; once it has returned (the signal came) this does nothing.
  if (!ctx_.Done()) pthread_kill(waiter_.native_handle(), SIGTERM);  // NOLINT(bugprone-bad-signal-to-kill-thread)
  waiter_.join();
}

void StopSignal::Unsubscribe() {
  if (!subscribed_) return;
  subscribed_ = false;
  sigset_t set = StopSet();
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

}  // namespace corvd::cmd
