#pragma once
// ConnStates: the connection state the servers' rows show (conn_status, last_seen_at) for the
// servers whose traffic goes through the gateway, written from its own upstream connections:
// the set-up's enumeration connection and every client session's. A server its clients call
// directly, or one waiting for activation, keeps what its row says. The states are written
// behind (db::WriteBehind): a client's initialize never waits for the store's write lock.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/optional_ref.hpp"
#include "gateway/config.hpp"

namespace corvd::db {
class DB;
class WriteBehind;
class Pool;
}  // namespace corvd::db

namespace corvd::gateway {

class ConnStates {
 public:
  // Without a store nothing is recorded; life bounds the writes of callers without a context.
  ConnStates(base::OptionalRef<db::DB> database, const base::Context& life, LineLogger logger);
  ~ConnStates();
  ConnStates(const ConnStates&) = delete;
  ConnStates& operator=(const ConnStates&) = delete;

  // "connected" with last_seen_at now, or "disconnected" keeping the last time it was seen.
  void Record(std::string_view serverId, bool connected);
  // "checking" until the set-up about to run ends.
  void MarkChecking(const base::Context& ctx, std::string_view serverId);
  // Another small write of a session's start that nobody waits for (a restart flag, a project's
  // last-seen time), written behind the same way; a later one under the key replaces it.
  void Later(std::string key, std::function<base::Status(const base::Context&, db::Pool&)> write);
  // Writes what is queued while the deadline allows, and ends the writer; the store is still
  // open.
  void Stop(std::chrono::steady_clock::time_point deadline);
  // The states queued and not written yet.
  std::size_t Waiting() const;

 private:
  // True for a server whose traffic goes through the gateway (not called directly by its
  // clients, not waiting for activation): its state is the gateway's to record.
  bool Owns(const base::Context& ctx, std::string_view serverId) const;

  const base::OptionalRef<db::DB> database_;
  const base::Context& life_;
  const LineLogger logger_;
  std::unique_ptr<db::WriteBehind> behind_;
};

}  // namespace corvd::gateway
