#pragma once
// WriteBehind: the writes nobody waits for (a session's connection state, start-up seeding).
// Callers queue them and go on at once; its own thread writes them while the store takes
// writes. A write that meets another process's lock (or any refusal of the store) stays queued,
// in order, and is tried again a little later, so none is lost to a lock; a write under a key
// already queued replaces the queued one (the later state supersedes the earlier).
//
// The thread asks the store whether it takes writes now (TakesWritesNow) before it takes the
// write connection, so that it never holds that connection through a lock it cannot get.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>

#include "base/context.hpp"
#include "base/error.hpp"

namespace corvd::db {

class Pool;

class WriteBehind {
 public:
  using Write = std::function<base::Status(const base::Context&, Pool&)>;
  using Logger = std::function<void(std::string_view)>;

  // retryEvery: how long a refused write waits before it is tried again.
  explicit WriteBehind(Pool& write, Logger logger = {},
                       std::chrono::milliseconds retryEvery = std::chrono::milliseconds(500));
  ~WriteBehind();
  WriteBehind(const WriteBehind&) = delete;
  WriteBehind& operator=(const WriteBehind&) = delete;

  // Queues the write; an empty key never replaces another. Never waits on the store.
  void Put(std::string key, Write write);
  // Starts the thread; it ends with ctx or Stop.
  void Start(const base::Context& ctx);
  // Ends the thread, after one last try of what is queued while the deadline allows.
  void Stop(std::chrono::steady_clock::time_point deadline);
  // Tries what is queued now, on the caller's thread; true when nothing is left queued.
  bool Flush(const base::Context& ctx);
  // The writes queued and not written yet.
  std::size_t Waiting() const;

 private:
  struct Item {
    std::string key;
    Write write;
    uint64_t seq = 0;  // changes when a put replaces the write
  };
  void run(std::stop_token stop, base::Context ctx);

  Pool& pool_;
  Logger logger_;
  const std::chrono::milliseconds retryEvery_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::list<Item> items_;
  uint64_t seq_ = 0;
  std::mutex writeMu_;  // one writer at a time: the thread or a Flush
  std::string lastFailure_;
  std::jthread thread_;
};

}  // namespace corvd::db
