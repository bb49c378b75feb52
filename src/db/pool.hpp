#pragma once
// A pool of connections to one database file: opened lazily up to a limit, handed out one
// statement (or one transaction) at a time, and closed after a spell of idleness. A script can
// run on every new connection before its first statement (the write pool's pragmas).
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "db/conn.hpp"
#include "db/dbtx.hpp"
#include "db/store_health.hpp"

namespace corvd::db {

class Tx;

struct PoolOptions {
  std::string uri;  // "file:<path>", with "?mode=ro" for a read-only pool
  int maxOpen = 1;
  std::chrono::nanoseconds maxIdleTime = std::chrono::seconds(60);
  // Set on each new connection as soon as it opens, so that even its first statement (the
  // connect script) waits this long for another connection's lock instead of failing.
  std::chrono::milliseconds busyTimeout{0};
  std::string connectScript;  // run on each new connection before its first statement
  std::string beginStatement = "BEGIN";
  // What the store's connections have found of its file; none for a pool apart from a store.
  std::shared_ptr<StoreHealth> health;
  // The write pool of the store: refuses every connection once the file is known damaged, and
  // folds its log into the file only while it is not.
  bool writes = false;
  // Called, on the pool's own thread and without its lock, when an idle spell has closed the
  // pool's last connection.
  std::function<void()> afterLastIdleClose;
};

class Pool : public DBTX {
 public:
  struct Stats {
    int open = 0;            // connections open now
    int idle = 0;            // of which idle
    int64_t opened = 0;      // connections opened since the pool was made
    int64_t idleClosed = 0;  // connections closed for idleness
  };

  explicit Pool(PoolOptions options);
  ~Pool() override;
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  base::Result<ConnRef> Acquire(const base::Context& ctx) override;
  // A connection for as long as the lease lives (a transaction, the migration runner).
  base::Result<ConnLease> Lease(const base::Context& ctx);
  // Begins a transaction that holds one connection until it commits or rolls back; on the
  // write pool every other writer of the process waits for it.
  base::Result<std::unique_ptr<Tx>> BeginTx(const base::Context& ctx);
  // Checks that the pool can hand out a connection (opening one when none is open).
  base::Status Ping(const base::Context& ctx);
  // Closes the idle connections now and the busy ones when they come back; later use fails.
  base::Status Close();

  Stats GetStats() const;
  const PoolOptions& Options() const { return opts_; }

 private:
  friend class ConnLease;
  void Put(std::unique_ptr<Conn> conn);
  // Closes a connection of the pool; the close of a damaged store's connection leaves its log.
  base::Status Retire(Conn& conn);
  void ReapIdle(std::stop_token stop);

  PoolOptions opts_;
  mutable std::mutex mu_;
  std::condition_variable freed_;     // a connection came back or a slot opened
  std::condition_variable_any reap_;  // the idle set changed
  std::vector<std::unique_ptr<Conn>> idle_;
  int open_ = 0;
  int64_t opened_ = 0;
  int64_t idleClosed_ = 0;
  bool closed_ = false;
  std::jthread reaper_;
};

}  // namespace corvd::db
