/*
 * Hands out SQLite connections under one mutex, which guards the idle list, the counters and the
 * closed flag. A caller takes a lease, reusing the connection that came back last or opening one
 * while slots remain, and otherwise waits on freed_; Put takes the connection back and wakes a
 * waiter. A background thread closes connections that stay idle too long. Opening, closing and
 * running SQL on a connection happen with the mutex released, so slow file work does not hold up
 * other callers. Once the store is known damaged, checkpoints are suppressed on commit and on
 * close.
 */
#include "db/pool.hpp"

#include <sqlite3.h>

#include <algorithm>

#include "db/tx.hpp"

namespace corvd::db {

namespace {

// SQLite folds the log into the file every 1000 pages by default; the same, but never into a
// file known damaged, whose log may hold the only good copy of its pages.
constexpr int kCheckpointPages = 1000;

// Runs after a commit in WAL mode, with pages the log's current length: 999 pages are left alone,
// 1000 start a checkpoint. The passive mode copies what it can without waiting for readers or
// writers, and a later commit tries the rest.
int CheckpointUnlessDamaged(void* health, sqlite3* db, const char* name, int pages) {
  if (pages >= kCheckpointPages && !static_cast<StoreHealth*>(health)->Damaged())
    (void)sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  // An error returned here would make the committing statement report failure although its commit
  // stands.
  return SQLITE_OK;
}

}  // namespace

Pool::Pool(PoolOptions options) : opts_(std::move(options)) {
  reaper_ = std::jthread([this](std::stop_token stop) { ReapIdle(stop); });
}

Pool::~Pool() {
  (void)Close();
}

base::Result<ConnRef> Pool::Acquire(const base::Context& ctx) {
  auto lease = Lease(ctx);
  if (!lease) return std::unexpected(lease.error());
  return ConnRef(std::move(*lease));
}

base::Result<ConnLease> Pool::Lease(const base::Context& ctx) {
  base::DoneRegistration wake;  // declared before the lock, so it is released after it
  bool registered = false;
  std::unique_lock lk(mu_);
  for (;;) {
    // Every pass starts again from here, because the mutex was released while waiting or
    // registering and the pool may have been closed or found damaged meanwhile.
    if (closed_) return base::Fail("sql: database is closed");
    if (opts_.writes && opts_.health && opts_.health->Damaged())
      return std::unexpected(base::Error(
          "db: the store's file is damaged (" + opts_.health->Damage() + "), so nothing more is written to it",
          base::ErrorKind::Unavailable));
    if (!idle_.empty()) {
      // The most recently used one, so that the others can age out.
      auto conn = std::move(idle_.back());
      idle_.pop_back();
      return ConnLease(this, std::move(conn));
    }
    if (open_ < opts_.maxOpen) {
      // The slot is claimed before the mutex is released: with maxOpen 1, a second caller arriving
      // during the open sees open_ at 1 and waits. Each failure below must give the slot back, or
      // the pool's capacity would shrink for good.
      ++open_;
      ++opened_;
      lk.unlock();
      auto releaseSlot = [this] {
        {
          std::lock_guard g(mu_);
          --open_;
        }
        freed_.notify_one();
      };
      auto conn = Conn::Open(opts_.uri);
      if (!conn) {
        releaseSlot();
        return std::unexpected(conn.error());
      }
      if (opts_.busyTimeout.count() > 0)
        sqlite3_busy_timeout((*conn)->Handle(), static_cast<int>(opts_.busyTimeout.count()));
      // A read-only connection never folds the log into the file, nor deletes it, at its close.
      if (sqlite3_db_readonly((*conn)->Handle(), "main") == 1)
        sqlite3_db_config((*conn)->Handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
      if (opts_.health)
        (*conn)->onDamage = [health = opts_.health.get()](const std::string& what) { health->MarkDamaged(what); };
      if (!opts_.connectScript.empty()) {
        if (auto r = (*conn)->Exec(base::Context::Background(), opts_.connectScript); !r) {
          (void)Retire(**conn);
          releaseSlot();
          return std::unexpected(r.error());
        }
      }
      if (opts_.writes && opts_.health)
        sqlite3_wal_hook((*conn)->Handle(), &CheckpointUnlessDamaged, opts_.health.get());
      return ConnLease(this, std::move(*conn));
    }
    // Reached only when nothing is idle and no slot is free, so an ended context does not stop a
    // caller whom the pool can serve at once.
    if (auto e = ctx.Err()) return std::unexpected(*e);
    if (!registered) {
      // Wake up when the caller's context ends, not only when a connection comes back.
      lk.unlock();
      // Registered with the mutex released, because the callback locks it too. A connection may
      // come back in that gap, hence the new pass before waiting.
      wake = ctx.OnDone([this] {
        std::lock_guard g(mu_);
        freed_.notify_all();
      });
      registered = true;
      lk.lock();
      continue;
    }
    freed_.wait(lk);
  }
}

base::Result<std::unique_ptr<Tx>> Pool::BeginTx(const base::Context& ctx) {
  auto lease = Lease(ctx);
  if (!lease) return std::unexpected(lease.error());
  if (auto r = lease->get()->Exec(ctx, opts_.beginStatement); !r) return std::unexpected(r.error());
  return std::make_unique<Tx>(std::move(*lease));
}

base::Status Pool::Ping(const base::Context& ctx) {
  auto lease = Lease(ctx);
  if (!lease) return std::unexpected(lease.error());
  return {};
}

void Pool::Put(std::unique_ptr<Conn> conn) {
  // A connection never goes back with a transaction left open on it.
  if (conn->Handle() && sqlite3_get_autocommit(conn->Handle()) == 0)
    (void)conn->Exec(base::Context::Background(), "ROLLBACK");
  std::unique_lock lk(mu_);
  if (closed_) {
    // Close subtracted only the idle connections, so one that was busy then is counted out here.
    --open_;
    lk.unlock();
    (void)Retire(*conn);
    freed_.notify_all();
    return;
  }
  conn->lastUsed = Conn::Clock::now();
  idle_.push_back(std::move(conn));
  lk.unlock();
  freed_.notify_one();
  reap_.notify_one();
}

void Pool::ReapIdle(std::stop_token stop) {
  std::unique_lock lk(mu_);
  while (!stop.stop_requested()) {
    // A maxIdleTime of zero or less turns reaping off: the predicate stays false and the thread
    // sleeps until asked to stop.
    if (idle_.empty() || opts_.maxIdleTime.count() <= 0) {
      reap_.wait(lk, stop, [&] { return !idle_.empty() && opts_.maxIdleTime.count() > 0; });
      continue;
    }
    auto now = Conn::Clock::now();
    auto next = Conn::Clock::time_point::max();
    std::vector<std::unique_ptr<Conn>> expired;
    for (auto it = idle_.begin(); it != idle_.end();) {
      auto until = (*it)->lastUsed + opts_.maxIdleTime;
      if (until <= now) {
        expired.push_back(std::move(*it));
        it = idle_.erase(it);
      } else {
        next = std::min(next, until);
        ++it;
      }
    }
    if (!expired.empty()) {
      open_ -= static_cast<int>(expired.size());
      idleClosed_ += static_cast<int64_t>(expired.size());
      lk.unlock();
      for (auto& c : expired) (void)Retire(*c);
      expired.clear();
      freed_.notify_all();
      lk.lock();
      // Tested again under the mutex, as a caller may have opened a connection while the expired
      // ones were closing.
      if (open_ == 0 && !closed_ && opts_.afterLastIdleClose) {
        lk.unlock();
        opts_.afterLastIdleClose();
        lk.lock();
      }
      continue;
    }
    // The false predicate makes the thread sleep on through notifications. That loses nothing,
    // since a connection returned later also expires later; only the deadline or a stop request
    // ends the wait.
    reap_.wait_until(lk, stop, next, [] { return false; });
  }
}

base::Status Pool::Close() {
  std::vector<std::unique_ptr<Conn>> conns;
  {
    std::lock_guard lk(mu_);
    if (closed_) return {};
    closed_ = true;
    conns.swap(idle_);
    open_ -= static_cast<int>(conns.size());
  }
  freed_.notify_all();
  reaper_.request_stop();
  // Joined without the mutex, which the thread needs in order to finish. The id test covers a
  // Close called from afterLastIdleClose, where the thread would be joining itself.
  if (reaper_.joinable() && reaper_.get_id() != std::this_thread::get_id()) reaper_.join();
  base::Status first;
  for (auto& c : conns)
    if (auto r = Retire(*c); !r && first) first = r;
  return first;
}

base::Status Pool::Retire(Conn& conn) {
  // The last connection to close would otherwise fold the log into the file and delete it.
  if (opts_.health && opts_.health->Damaged() && conn.Handle())
    sqlite3_db_config(conn.Handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  return conn.Close();
}

// Open minus idle gives the connections leased or still being opened: 3 open and 1 idle means 2 of
// those.
Pool::Stats Pool::GetStats() const {
  std::lock_guard lk(mu_);
  return Stats{open_, static_cast<int>(idle_.size()), opened_, idleClosed_};
}

}  // namespace corvd::db
