#pragma once
// Who reads a channel's incoming messages. A caller waiting for its reply reads them itself
// while it waits, so a reply needs no hand-off from a reader thread to the caller (a thread
// wake-up, tens of microseconds on a virtual machine). A background reader takes the role
// when nobody has held it for a little while, so notifications and server requests between
// calls are still read; a caller that arrives then asks it to step aside.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "base/context.hpp"

namespace corvd::mcp {

class ReadRole {
 public:
  enum class Step { Delivered, Canceled, Ended };
  // Reads one message and delivers it; Canceled when ctx ended first; Ended when the channel
  // is over (readOne has then reported it to whoever needs to know).
  using ReadOne = std::function<Step(const base::Context& ctx)>;

  // How long the role stays free before the background reader takes it.
  static constexpr std::chrono::milliseconds kBackgroundAfter{5};

  ReadRole(ReadOne readOne, base::Context channel);
  ~ReadRole();
  ReadRole(const ReadRole&) = delete;
  ReadRole& operator=(const ReadRole&) = delete;

  // Starts the background reader.
  void Start();
  // Returns once done() holds, ctx has ended or the channel has; reads in the meantime
  // whenever nobody else does.
  void Await(const base::Context& ctx, const std::function<bool()>& done);
  // Ends the background reader (the channel's context must be done or the channel ended);
  // from the reader's own thread it is left to end by itself.
  void Stop();

 private:
  void Background();
  // With mu_ held: the role is given up; wakes who may want it.
  void Release(std::unique_lock<std::mutex>& lk, Step step);

  ReadOne readOne_;
  base::Context channel_;
  std::mutex mu_;
  std::condition_variable cv_;    // callers: the role came free or a message was delivered
  std::condition_variable bgCv_;  // the background reader: stop or the channel ended
  bool reading_ = false;
  bool ended_ = false;
  bool stop_ = false;
  int waiting_ = 0;  // callers in Await
  std::chrono::steady_clock::time_point freeSince_;
  std::optional<base::CancelFunc> yieldBackground_;  // while the background reader holds the role
  std::thread thread_;
};

}  // namespace corvd::mcp
