#pragma once
// FolderWatch: the common part of the gateway's file watchers. It watches folders (not
// recursively), hands every event to the owner on its own loop thread, logs watcher errors,
// and runs debounced work: a burst of touches of one key gives one run, the delay after the
// last touch, on a task of its own. Everything it started is stopped and joined when it goes.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/error.hpp"
#include "base/task_group.hpp"
#include "platform/fs_watcher.hpp"

namespace corvd::gateway {

class FolderWatch {
 public:
  using OnEvent = std::function<void(const platform::FsEvent&)>;

  // logPrefix names the watcher in its error lines ("<prefix>: error: <cause>").
  static base::Result<std::unique_ptr<FolderWatch>> Create(std::string logPrefix, std::chrono::milliseconds delay);
  ~FolderWatch();
  FolderWatch(const FolderWatch&) = delete;
  FolderWatch& operator=(const FolderWatch&) = delete;

  base::Status Add(const std::string& dir);
  // Starts the loop that hands events to onEvent; once.
  void Start(OnEvent onEvent);
  // Replaces the pending run of key (if any) with fn, due after the delay.
  void Debounce(const std::string& key, std::function<void()> fn);
  // While held, due runs wait; releasing lets them go. Tests hold the watcher while a burst of
  // touches lands, so what they check is the coalescing rule and not the machine's speed.
  void Hold(bool held);

 private:
  FolderWatch(std::unique_ptr<platform::FsWatcher> fs, std::string logPrefix, std::chrono::milliseconds delay);
  void loop(const OnEvent& onEvent);
  void timers(std::stop_token stop);

  std::unique_ptr<platform::FsWatcher> fs_;
  const std::string logPrefix_;
  const std::chrono::milliseconds delay_;

  std::mutex pendingMu_;
  std::condition_variable_any pendingCv_;
  struct Pending {
    std::chrono::steady_clock::time_point due;
    std::function<void()> fn;
  };
  std::map<std::string, Pending> pending_;
  bool held_ = false;

  // Declared last: stopped before the state above goes.
  base::TaskGroup runs_;
  std::jthread timerThread_;
  std::jthread loopThread_;
};

}  // namespace corvd::gateway
