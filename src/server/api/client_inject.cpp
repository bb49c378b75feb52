/*
 * Puts the shimmed servers into one client's file one at a time. For each, the place is read
 * first, then the new entry and its store row are handed to one commit, and the restart flag
 * follows. Servers do not depend on each other: one that fails or is refused is logged and passed
 * over, so a run can end with some servers written and others not.
 */
#include "server/api/client_inject.hpp"

#include "base/log.hpp"
#include "configwriter/place_edits.hpp"
#include "configwriter/shim_entry.hpp"
#include "configwriter/writer.hpp"
#include "db/queries_client_entries.hpp"
#include "db/queries_servers.hpp"
#include "server/ops/places.hpp"
#include "server/ops/restart_flag.hpp"
#include "server/server.hpp"

namespace corvd::server {

void injectAllShimsIntoClient(Server& s, const base::Context& ctx, const std::string& client, const std::string& path) {
  db::DB* database = s.Database();
  if (!database) {
    base::log::Printf("injectAllShimsIntoClient: list servers: no database");
    return;
  }
  auto rows = db::ServerQueries(database->Read()).ListServers(ctx);
  if (!rows) {
    base::log::Printf("injectAllShimsIntoClient: list servers: {}", rows.error().Message());
    return;
  }
  // Taken once from the configured listen address, so the entries of one run share the same port.
  const int port = configwriter::PortOfListenAddr(s.cfg().Addr);
  for (const auto& row : *rows) {
    if (!row.IsShimmed()) continue;
    // The file's own entry of that name stays unless it starts this server: a server added there
    // under the name is the user's, never overwritten.
    db::ClientEntry place;
    // This row is filled in memory just to ask what the file holds under the name; the stored row
    // is made by the insert in the commit below.
    place.client = client;
    place.config_path = path;
    place.name = row.name;
    place.server_id = row.id;
    auto holds = ReadPlace(place, row);
    if (!holds) {
      base::log::Printf("injectAllShimsIntoClient({}): {}: {}", client, row.name, holds.error().Message());
      continue;
    }
    if (*holds == PlaceHolds::Other) {
      base::log::Printf(
          "injectAllShimsIntoClient({}): {}: the file holds another server under that name; left as it is", client,
          row.name);
      continue;
    }
    configwriter::ShimEntryInput in;
    in.serverID = row.id;
    in.serverName = row.name;
    in.origCommand = row.orig_command.String;
    in.origArgs = row.OrigArgList();
    in.clientID = client;
    in.port = port;
    // A fresh set for each server, so an edit whose commit failed is not carried into the next
    // server's commit.
    configwriter::PlaceEdits edits;
    edits.Set(client, path, row.name, configwriter::ShimEntry(in));
    // The mark finds its row by client, path and name, so the insert comes first, and a failed
    // insert returns before the mark is tried.
    auto st = configwriter::CommitWithFiles(ctx, *database, edits, [&](db::DBTX& tx) -> base::Status {
      db::ClientEntryQueries q(tx);
      if (auto st = q.InsertClientEntry(ctx, client, path, row.name, row.id); !st) return st;
      // Nothing of the file's is kept: giving the place back writes the server's saved launch.
      return q.MarkClientEntryProtected(ctx, db::NullString::Null(), client, path, row.name);
    });
    if (!st) {
      base::log::Printf("injectAllShimsIntoClient({}): {}: {}", client, row.name, st.error().Message());
      continue;
    }
    // Reached after a successful commit only: a run that writes no entry leaves the flag alone.
    setClientRestartFlag(s, ctx, client);
  }
}

}  // namespace corvd::server
