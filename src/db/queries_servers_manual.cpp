// Server statements written by hand, outside the query files.
#include "db/queries.hpp"

namespace corvd::db {

namespace {
constexpr std::string_view kListNeverConnectedServerIDs =
    "SELECT id FROM servers WHERE last_seen_at IS NULL AND created_at < datetime('now', '-7 days')";
constexpr std::string_view kGetServerRoutingMode =
    "SELECT routing_mode, COALESCE(org_subdomain, '') FROM servers WHERE id = ?";
}  // namespace

std::vector<std::string> Queries::ListNeverConnectedServerIDs(const Ctx& ctx) {
  std::vector<std::string> ids;
  auto rows = db_->QueryContext(ctx, kListNeverConnectedServerIDs);
  if (!rows) return ids;
  while (rows->Next()) {
    std::string id;
    if (rows->Scan(id)) ids.push_back(std::move(id));
  }
  return ids;
}

base::Result<ServerRouting> GetServerRoutingMode(const base::Context& ctx, DBTX& pool, std::string_view serverId) {
  ServerRouting r;
  auto st = pool.QueryRowContext(ctx, kGetServerRoutingMode, serverId).Scan(r.routing_mode, r.org_subdomain);
  if (!st) {
    if (IsNoRows(st.error())) return ServerRouting{};
    return std::unexpected(st.error());
  }
  return r;
}

}  // namespace corvd::db
