#include "cmd/corvd/protect_reconcile.hpp"

#include <algorithm>
#include <map>
#include <string>

#include "base/log.hpp"
#include "base/strings.hpp"
#include "configwriter/client_entries.hpp"
#include "configwriter/owned.hpp"
#include "db/queries_client_entries.hpp"
#include "db/queries_servers.hpp"
#include "discovery/descriptor_registry.hpp"
#include "server/ops/restore_mark.hpp"

namespace corvd::cmd {
namespace {

// The server an entry of a client's own global file starts the shim for; "" for any other
// entry. A project's file is left out: the ruleset injection writes shim entries there for
// servers whatever their protection.
std::string ShimmedServerOf(const discovery::DiscoveredServer& s) {
  if (s.ConfigPath.empty() || !configwriter::IsGlobalFileOf(s.Client, s.ConfigPath)) return {};
  auto id = configwriter::ShimEntryServerID(s.Command, s.Args.value_or(std::vector<std::string>{}));
  if (!id) return {};
  if (id->empty() && s.Env) {
    if (auto it = s.Env->find("CORVD_SERVER_ID"); it != s.Env->end()) *id = it->second;
  }
  return *id;
}

void CompleteProtect(const base::Context& ctx, db::DB& database, const db::Server& row,
                     const discovery::DiscoveredServer& found) {
  db::ServerQueries w(database.Write());
  const std::string args = row.args.Valid && !row.args.String.empty() ? row.args.String : "[]";
  const std::string env = row.env.Valid && !row.env.String.empty() ? row.env.String : "{}";
  if (auto st = w.UpdateServerOrigConfig(ctx, {db::NullString::FromNonEmpty(row.command.String),
                                               db::NullString::Of(args), db::NullString::Of(env), row.id});
      !st) {
    base::log::Printf("corvd: protect reconciliation: keep the launch of {} (non-fatal): {}", base::Quote(row.name),
                      st.error().Message());
    return;
  }
  if (auto st = w.UpdateRouteStatus(ctx, db::kRouteShim, row.id); !st) {
    base::log::Printf("corvd: protect reconciliation: mark {} protected (non-fatal): {}", base::Quote(row.name),
                      st.error().Message());
    return;
  }
  (void)configwriter::LinkPlace(ctx, database.Write(), found, row.id, true);
  base::log::Printf(
      "corvd: protect reconciliation: {} in {} starts the shim but its row said unprotected (a protect was cut "
      "short); marked protected",
      base::Quote(row.name), found.ConfigPath);
}

void SettleUnprotect(const base::Context& ctx, db::DB& database, const db::Server& row, bool stillShimmed) {
  if (!row.IsProtected()) return;
  if (stillShimmed) {
    base::log::Printf(
        "corvd: protect reconciliation: the unprotect of {} was cut short before its entry was put back; it stays "
        "protected",
        base::Quote(row.name));
    return;
  }
  // Its places hold their own entries again.
  if (auto places = db::ClientEntryQueries(database.Read()).ListClientEntriesByServer(ctx, row.id))
    for (const auto& p : *places)
      if (p.IsRouted() && !p.IsMoved())
        (void)db::ClientEntryQueries(database.Write()).MarkClientEntryRestored(ctx, p.client, p.config_path, p.name);
  if (auto st = db::ServerQueries(database.Write()).UpdateRouteStatus(ctx, db::kRouteDirect, row.id); !st) {
    base::log::Printf("corvd: protect reconciliation: mark {} unprotected (non-fatal): {}", base::Quote(row.name),
                      st.error().Message());
    return;
  }
  base::log::Printf(
      "corvd: protect reconciliation: {} has its own entry back in {} but its row said protected (an unprotect was "
      "cut short); marked unprotected",
      base::Quote(row.name), row.config_path);
}

}  // namespace

void reconcileProtection(const base::Context& ctx, db::DB& database,
                         const std::vector<discovery::DiscoveredServer>& found) {
  auto rows = db::ServerQueries(database.Read()).ListServers(ctx);
  if (!rows) {
    base::log::Printf("corvd: protect reconciliation: list servers (non-fatal): {}", rows.error().Message());
    return;
  }
  // Server id -> the first entry of a global file that starts the shim for it.
  std::map<std::string, const discovery::DiscoveredServer*> shimmedIn;
  for (const auto& s : found)
    if (auto id = ShimmedServerOf(s); !id.empty()) shimmedIn.emplace(id, &s);

  const auto restoring = server::RestoringIds(database.Read(), ctx);
  for (const auto& row : *rows) {
    const auto in = shimmedIn.find(row.id);
    if (std::find(restoring.begin(), restoring.end(), row.id) != restoring.end()) {
      SettleUnprotect(ctx, database, row, in != shimmedIn.end());
      continue;
    }
    // Only a row that says unprotected; "proxied" reaches the gateway through the shim as well.
    if (row.IsProtected() || in == shimmedIn.end()) continue;
    // A row that itself starts the shim has no launch of its own to keep.
    if (configwriter::IsOwnedServer(row.url.String, row.command.String, {})) continue;
    CompleteProtect(ctx, database, row, *in->second);
  }
  if (!restoring.empty()) server::ClearRestoring(database, ctx);
}

}  // namespace corvd::cmd
