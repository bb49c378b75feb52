// Ejecting a client (its Restore): its places get their own entries back in its files and the
// inventory forgets them (and a server no other client lists), and its project files are cleaned.
#include <algorithm>
#include <set>

#include "base/log.hpp"
#include "base/strings.hpp"
#include "configwriter/place_edits.hpp"
#include "configwriter/project_sync.hpp"
#include "db/queries_client_entries.hpp"
#include "db/queries_oauth_tokens.hpp"
#include "db/queries_servers.hpp"
#include "gateway/gateway.hpp"
#include "server/api/groups.hpp"
#include "server/api/servers_common.hpp"
#include "server/decode.hpp"
#include "server/ops/places.hpp"
#include "server/ops/restart_flag.hpp"
#include "server/ops/restore_mark.hpp"
#include "server/server.hpp"

namespace corvd::server {

namespace {

struct EjectOptions {
  bool restoreConfig = true;
  bool plaintextSecrets = true;
  bool keepServers = false;
};

struct EjectReply {
  std::string client_id;
  int64_t ejected = 0;                             // entries put back (or, with restore_config false, places forgotten)
  int64_t skipped = 0;                             // entries that could not be put back; their rows stay
  std::optional<std::vector<std::string>> errors;  // "name: reason" per skipped entry; left out when none
};
BOOST_DESCRIBE_STRUCT(EjectReply, (), (client_id, ejected, skipped, errors))

// The options of a body read member by member: an absent or unreadable body, and a member that
// is absent, null or not a boolean, keep the default.
EjectOptions ReadOptions(std::string_view body) {
  EjectOptions o;
  auto v = ParseFirstValue(body);
  if (!v || !v->is_object()) return o;
  for (const auto& m : v->get_object()) {
    if (!m.value().is_bool()) continue;
    std::string_view name(m.key().data(), m.key().size());
    const bool b = m.value().get_bool();
    if (FieldNameMatches(name, "restore_config")) o.restoreConfig = b;
    if (FieldNameMatches(name, "plaintext_secrets")) o.plaintextSecrets = b;
    if (FieldNameMatches(name, "keep_servers")) o.keepServers = b;
  }
  return o;
}

// The store's side of giving a client's places back: the places go; a server no place lists any
// more goes with its tools and tokens (deleted gets its id); another keeps its other places, says
// "direct" when none of them is routed, and names one of them as its own file.
base::Status ForgetPlaces(const base::Context& ctx, db::DBTX& tx, const std::string& client,
                          const std::vector<db::ClientEntry>& places, std::vector<std::string>& deleted) {
  db::ClientEntryQueries q(tx);
  std::set<std::string> servers;
  for (const auto& p : places) {
    if (auto st = q.DeleteClientEntry(ctx, p.client, p.config_path, p.name); !st) return st;
    servers.insert(p.server_id);
  }
  db::ServerQueries w(tx);
  for (const auto& id : servers) {
    auto row = w.GetServer(ctx, id);
    if (!row) {
      if (row.error().Is(base::ErrorKind::NotFound)) continue;
      return std::unexpected(row.error());
    }
    auto left = q.ListClientEntriesByServer(ctx, id);
    if (!left) return std::unexpected(left.error());
    if (left->empty()) {
      if (auto st = w.DeleteToolsByServer(ctx, id); !st) return st;
      if (auto st = db::OAuthTokenQueries(tx).DeleteOAuthTokensByServer(ctx, id); !st) return st;
      if (auto st = w.DeleteServer(ctx, id); !st) return st;
      deleted.push_back(id);
      continue;
    }
    const bool routed =
        std::any_of(left->begin(), left->end(), [](const db::ClientEntry& p) { return p.IsRouted() || p.IsMoved(); });
    if (!routed && row->IsProtected())
      if (auto st = w.UpdateRouteStatus(ctx, db::kRouteDirect, id); !st) return st;
    if (row->client == client)
      if (auto st = w.UpdateServerConfigPath(ctx, id, left->front().client, left->front().config_path); !st) return st;
  }
  return {};
}

// The client's Restore: each place of the client whose entry is ours gets the client's own entry
// back (as the server's own Restore gives it, remote address entries included) and the store
// forgets the place; a server keeps its row while another client's file lists it. A place with
// nothing to put back keeps its record and is reported; places whose file no longer holds ours are
// forgotten without a write. Every file and the store change together, or nothing does.
Result<Reply> handleEjectClient(const Ctx& c, NoBody) {
  const std::string client(c.Param("clientId"));
  if (client.empty()) return std::unexpected(JSONText(base::ErrorKind::InvalidArgument, "missing client id"));
  const EjectOptions opt = ReadOptions(c.HTTP().Body());
  db::DB* database = c.server.Database();
  if (!database) return std::unexpected(JSONText(base::ErrorKind::Internal, "failed to list servers"));
  auto places = db::ClientEntryQueries(database->Read()).ListClientEntriesByClient(c.Context(), client);
  if (!places)
    return std::unexpected(JSONText(base::ErrorKind::Internal, "failed to list servers").Because(places.error()));

  // The project files first, while the client's rows still say what to write back.
  configwriter::ProjectSync* projects = c.server.ProjectFiles();
  if (projects) projects->cleanProjectFilesForClient(c.Context(), client, opt.keepServers, opt.plaintextSecrets);

  EjectReply reply{client, 0, 0, std::nullopt};
  std::vector<std::string> errors;
  std::vector<db::ClientEntry> given;
  std::vector<std::string> ids;
  configwriter::PlaceEdits edits;
  db::ServerQueries read(database->Read());
  for (const auto& place : *places) {
    if (!place.IsRouted() && !place.IsMoved()) continue;  // never protected here: nothing to put back
    auto row = read.GetServer(c.Context(), place.server_id);
    if (!row) continue;
    if (opt.restoreConfig) {
      configwriter::PlaceEdits one;
      if (auto st = PlanGiveBack(c.Context(), c.server, *row, {place}, opt.plaintextSecrets, one); !st) {
        base::log::Printf("eject client {}: restore server {}: {}", base::Quote(client), base::Quote(place.name),
                          st.error().Message());
        errors.push_back(place.name + ": " + st.error().Message());
        ++reply.skipped;
        continue;
      }
      // Asked to forget without touching the files, every place counts; else those written.
      if (!one.Empty()) ++reply.ejected;
      edits.Append(std::move(one));
    } else {
      ++reply.ejected;
    }
    given.push_back(place);
    if (std::find(ids.begin(), ids.end(), place.server_id) == ids.end()) ids.push_back(place.server_id);
  }
  std::vector<std::string> deleted;
  auto st = CommitMarked(c.Context(), *database, ids, edits,
                         [&](db::DBTX& tx) { return ForgetPlaces(c.Context(), tx, client, given, deleted); });
  if (!st) {
    base::log::Printf("eject client {}: {}", base::Quote(client), st.error().Message());
    return std::unexpected(JSONText(base::ErrorKind::Internal, st.error().Message()).Because(st.error()));
  }
  // The gateway serves the forgotten servers no more; their set-up ends and their log files close.
  if (gateway::Gateway* gw = c.server.Gateway())
    for (const auto& id : deleted) gw->Upstreams().RemoveServer(id);
  if (!edits.Empty()) setClientRestartFlag(c.server, c.Context(), client);
  if (!errors.empty()) reply.errors = std::move(errors);
  if (projects) projects->syncAllActiveProjects(c.Context());
  return Reply::JSON(reply);
}

}  // namespace

std::vector<Row> ClientEjectRows() {
  return {
      {"POST", "/api/clients/{clientId}/eject", "handleEjectClient", Typed(handleEjectClient)},
  };
}

}  // namespace corvd::server
