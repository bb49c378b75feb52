// Ejecting a client (its Restore): its protected servers get their own entries back in its files
// and are forgotten by the inventory once they have them, and its project files are cleaned.
#include <algorithm>

#include "base/log.hpp"
#include "base/strings.hpp"
#include "configwriter/file_batch.hpp"
#include "configwriter/project_sync.hpp"
#include "db/queries_oauth_tokens.hpp"
#include "db/queries_servers.hpp"
#include "gateway/gateway.hpp"
#include "server/api/groups.hpp"
#include "server/api/servers_common.hpp"
#include "server/decode.hpp"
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
  int64_t ejected = 0;                             // entries put back (or, with restore_config false, rows forgotten)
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

bool Routed(const db::Server& row) {
  return row.route_status == "shim" || row.route_status == "proxied";
}

void Forget(const Ctx& c, db::DBTX& write, const db::Server& row) {
  (void)db::ServerQueries(write).DeleteToolsByServer(c.Context(), row.id);
  (void)db::OAuthTokenQueries(write).DeleteOAuthTokensByServer(c.Context(), row.id);
  if (auto st = db::ServerQueries(write).DeleteServer(c.Context(), row.id); !st) {
    base::log::Printf("eject client {}: forget server {}: {}", base::Quote(row.client), base::Quote(row.name),
                      st.error().Message());
    return;
  }
  // The gateway serves it no more; its set-up ends and its log file is closed.
  if (gateway::Gateway* gw = c.server.Gateway()) gw->Upstreams().RemoveServer(row.id);
}

// Each protected server of the client gets its own entry back, as the server's own Restore
// gives it (remote address entries included); its row goes only once its entry is back. An
// entry that cannot be put back keeps its row and is reported. Servers that were never
// protected are left alone, and only entries that changed are counted.
Result<Reply> handleEjectClient(const Ctx& c, NoBody) {
  const std::string client(c.Param("clientId"));
  if (client.empty()) return std::unexpected(JSONText(base::ErrorKind::InvalidArgument, "missing client id"));
  const EjectOptions opt = ReadOptions(c.HTTP().Body());
  db::DB* database = c.server.Database();
  if (!database) return std::unexpected(JSONText(base::ErrorKind::Internal, "failed to list servers"));
  auto rows = db::ServerQueries(database->Read()).ListServers(c.Context());
  if (!rows)
    return std::unexpected(JSONText(base::ErrorKind::Internal, "failed to list servers").Because(rows.error()));

  // The project files first, while the client's rows still say what to write back.
  configwriter::ProjectSync* projects = c.server.ProjectFiles();
  if (projects) projects->cleanProjectFilesForClient(c.Context(), client, opt.keepServers, opt.plaintextSecrets);

  EjectReply reply{client, 0, 0, std::nullopt};
  std::vector<std::pair<const db::Server*, std::string>> errors;  // in the rows' order
  db::DBTX& write = database->Write();
  // Every entry goes back in one change of the client's files, or none does.
  configwriter::FileBatch batch(configwriter::FileBatch::Settle::After);
  struct Staged {
    const db::Server* row;
    bool kept;
  };
  std::vector<Staged> staged;
  for (const auto& row : *rows) {
    if (row.client != client) continue;
    const std::optional<bool> ours = servers::HoldsOurEntry(row);
    const bool entryGone = ours.has_value() && !*ours;
    if (!Routed(row) && !ours.value_or(false)) continue;  // never protected: nothing to put back
    if (!opt.restoreConfig) {
      // Asked to forget the servers without touching their files.
      Forget(c, write, row);
      ++reply.ejected;
      continue;
    }
    if (entryGone) {
      // Nothing of ours left in its file: there is no entry to put back, and the row goes.
      Forget(c, write, row);
      continue;
    }
    // Marked while the file and the row disagree: a start after a kill in between takes the
    // file's word and does not protect the entry again.
    MarkRestoring(*database, c.Context(), row.id);
    auto kept = servers::StageClientEntry(c.Context(), c.server, row, batch, opt.plaintextSecrets);
    if (!kept) {
      UnmarkRestoring(*database, c.Context(), row.id);
      base::log::Printf("eject client {}: restore server {}: {}", base::Quote(client), base::Quote(row.name),
                        kept.error().Message());
      errors.emplace_back(&row, kept.error().Message());
      ++reply.skipped;
      continue;
    }
    staged.push_back({&row, *kept});
  }
  if (auto st = batch.Commit(); !st) {
    // No file was changed: every entry stays as it was, and so does every row.
    for (const auto& e : staged) {
      UnmarkRestoring(*database, c.Context(), e.row->id);
      base::log::Printf("eject client {}: restore server {}: {}", base::Quote(client), base::Quote(e.row->name),
                        st.error().Message());
      errors.emplace_back(e.row, st.error().Message());
      ++reply.skipped;
    }
  } else {
    for (const auto& e : staged) {
      if (e.kept) servers::ForgetKeptEntry(c.Context(), c.server, *e.row);
      Forget(c, write, *e.row);
      UnmarkRestoring(*database, c.Context(), e.row->id);
      ++reply.ejected;
    }
    batch.Finish();
  }
  if (!errors.empty()) {
    std::sort(errors.begin(), errors.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    reply.errors.emplace();
    for (const auto& [row, why] : errors) reply.errors->push_back(row->name + ": " + why);
  }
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
