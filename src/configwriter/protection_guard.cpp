/*
 * Walks the recorded places of one client's file and writes the shim back over entries that have
 * reverted to the client's own launch. Candidates are picked from plain reads of the store and the
 * file, then each is committed by itself after its record and server are checked again inside the
 * transaction. A place that fails is logged and passed over, so the result names just those whose
 * commit succeeded.
 */
#include "configwriter/protection_guard.hpp"

#include "base/log.hpp"
#include "base/strings.hpp"
#include "configwriter/client_entries.hpp"
#include "configwriter/owned.hpp"
#include "configwriter/place_edits.hpp"
#include "configwriter/shim_entry.hpp"
#include "configwriter/writer.hpp"
#include "db/queries_client_entries.hpp"
#include "db/queries_servers.hpp"

namespace corvd::configwriter {

std::vector<std::string> PutBackProtection(const base::Context& ctx, db::DB& database, const std::string& client,
                                           const std::string& configPath) {
  std::vector<std::string> out;
  auto places = db::ClientEntryQueries(database.Read()).ListClientEntriesByClient(ctx, client);
  if (!places) return out;
  for (const auto& place : *places) {
    // A moved place has its entry's text kept in the store while a project file stands in for it.
    if (place.config_path != configPath || !place.IsRouted() || place.IsMoved()) continue;
    auto row = db::ServerQueries(database.Read()).GetServer(ctx, place.server_id);
    if (!row || !row->IsShimmed()) continue;
    auto have = ReadServerEntry(place.config_path, place.name, place.client);
    // The outer test is a failed read, the inner one a missing entry.
    if (!have || !*have || IsGatewayEntry(**have)) continue;  // a deleted entry stays deleted
    if (ProgramOf(**have) != row->ClientProgram()) continue;  // another server under the name: the user's
    PlaceEdits edits;
    edits.SetOver(place.client, place.config_path, place.name, ReducedShimEntry(row->id), std::move(*have));
    // Decided in the store's order: a Restore that gave the place back first wins.
    auto st = CommitWithFiles(ctx, database, edits, [&](db::DBTX& tx) -> base::Status {
      auto now = db::ClientEntryQueries(tx).GetClientEntry(ctx, place.client, place.config_path, place.name);
      // The id is compared too: the same client, file and name may by now be recorded for another
      // server, whose shim entry would differ.
      if (!now || !now->IsRouted() || now->IsMoved() || now->server_id != row->id)
        return base::Fail("the place was given back meanwhile");
      auto server = db::ServerQueries(tx).GetServer(ctx, row->id);
      if (!server || !server->IsShimmed()) return base::Fail("the server was unprotected meanwhile");
      return {};
    });
    if (!st) {
      base::log::Printf("protection guard: {} in {}: left as it is: {}", base::Quote(place.name), place.config_path,
                        st.error().Message());
      continue;
    }
    base::log::Printf("protection guard: {} in {} held the client's own entry again; the shim is back",
                      base::Quote(place.name), place.config_path);
    out.push_back(place.name);
  }
  return out;
}

}  // namespace corvd::configwriter
