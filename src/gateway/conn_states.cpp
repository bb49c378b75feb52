#include "gateway/conn_states.hpp"

#include <fmt/format.h>

#include "base/timefmt.hpp"
#include "db/db.hpp"
#include "db/queries_servers.hpp"
#include "gateway/found_servers.hpp"
#include "gateway/sinks.hpp"

namespace corvd::gateway {

ConnStates::ConnStates(base::OptionalRef<db::DB> database, const base::Context& life, LineLogger logger)
    : database_(database), life_(life), logger_(std::move(logger)) {}

bool ConnStates::Owns(const base::Context& ctx, std::string_view serverId) const {
  if (!database_) return false;
  auto row = db::ServerQueries(database_->Read()).GetServer(ctx, serverId);
  // A server its clients call directly keeps the start-up probe's word; one that waits for
  // activation is not set up at all.
  return row && row->IsProtected() && row->activation_status != kActivationPending;
}

void ConnStates::Record(std::string_view serverId, bool connected) {
  if (!Owns(life_, serverId)) return;
  db::UpdateServerConnStatusParams p{
      connected ? "connected" : "disconnected",
      connected ? db::NullString::Of(base::FormatRFC3339(std::chrono::system_clock::now(), true))
                : db::NullString::Null(),
      std::string(serverId)};
  if (auto st = db::ServerQueries(database_->Write()).UpdateServerConnStatus(life_, p); !st)
    WriteLine(logger_, fmt::format("gateway: record state of {}: {}", serverId, st.error().Message()));
}

void ConnStates::MarkChecking(const base::Context& ctx, std::string_view serverId) {
  if (Owns(ctx, serverId)) (void)db::ServerQueries(database_->Write()).MarkServerChecking(ctx, serverId);
}

}  // namespace corvd::gateway
