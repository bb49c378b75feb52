/*
 * Records in the servers' rows whether the gateway's upstream connections are up, through a
 * write-behind queue that callers do not wait on. Record and MarkChecking first ask Owns, which
 * reads the row, then queue a write under one key per server, so the newest state replaces one
 * still waiting. Later shares the queue under keys its caller picks. Without a database there is
 * no queue, and these calls do nothing.
 */
#include "gateway/conn_states.hpp"

#include <fmt/format.h>

#include "base/timefmt.hpp"
#include "db/db.hpp"
#include "db/queries_servers.hpp"
#include "db/write_behind.hpp"
#include "gateway/found_servers.hpp"
#include "gateway/sinks.hpp"

namespace corvd::gateway {

ConnStates::ConnStates(base::OptionalRef<db::DB> database, const base::Context& life, LineLogger logger)
    : database_(database), life_(life), logger_(std::move(logger)) {
  // behind_ stays null from here on. Owns answers false without a database, which is why Record
  // and MarkChecking may use behind_ unchecked after it.
  if (!database_) return;
  behind_ = std::make_unique<db::WriteBehind>(database_->Write(), [this](std::string_view line) {
    WriteLine(logger_, fmt::format("gateway: record server states: {}", line));
  });
  behind_->Start(base::Context::Background());
}

ConnStates::~ConnStates() {
  // A deadline of now gives queued writes no time; call Stop earlier with a later one to have them
  // written.
  Stop(std::chrono::steady_clock::now());
}

void ConnStates::Stop(std::chrono::steady_clock::time_point deadline) {
  if (behind_) behind_->Stop(deadline);
}

void ConnStates::Later(std::string key, std::function<base::Status(const base::Context&, db::Pool&)> write) {
  if (behind_) behind_->Put(std::move(key), std::move(write));
}

std::size_t ConnStates::Waiting() const {
  return behind_ ? behind_->Waiting() : 0;
}

bool ConnStates::Owns(const base::Context& ctx, std::string_view serverId) const {
  if (!database_) return false;
  auto row = db::ServerQueries(database_->Read()).GetServer(ctx, serverId);
  // A server its clients call directly keeps the start-up probe's word; one that waits for
  // activation is not set up at all.
  return row && row->IsProtected() && row->activation_status != kActivationPending;
}

void ConnStates::Record(std::string_view serverId, bool connected) {
  if (!Owns(life_, serverId)) return;
  // The time it was seen is now, however long the write waits.
  db::UpdateServerConnStatusParams p{
      connected ? "connected" : "disconnected",
      connected ? db::NullString::Of(base::FormatRFC3339(std::chrono::system_clock::now(), true))
                : db::NullString::Null(),
      std::string(serverId)};
  behind_->Put("state:" + p.id, [p](const base::Context& ctx, db::Pool& write) {
    return db::ServerQueries(write).UpdateServerConnStatus(ctx, p);
  });
}

void ConnStates::MarkChecking(const base::Context& ctx, std::string_view serverId) {
  if (!Owns(ctx, serverId)) return;
  // The id is copied into the closure because the write may run after the caller's string_view is
  // gone.
  behind_->Put("state:" + std::string(serverId), [id = std::string(serverId)](const base::Context& c, db::Pool& write) {
    return db::ServerQueries(write).MarkServerChecking(c, id);
  });
}

}  // namespace corvd::gateway
