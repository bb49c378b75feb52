// Ejecting a client (its Restore): its protected servers get their own entries back in its files
// and are forgotten by the inventory once they have them, and its project files are cleaned.
#include "base/log.hpp"
#include "base/strings.hpp"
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

base::Status Forget(const Ctx& c, db::DBTX& write, const db::Server& row) {
  (void)db::ServerQueries(write).DeleteToolsByServer(c.Context(), row.id);
  (void)db::OAuthTokenQueries(write).DeleteOAuthTokensByServer(c.Context(), row.id);
  if (auto st = db::ServerQueries(write).DeleteServer(c.Context(), row.id); !st) {
    base::log::Printf("eject client {}: forget server {}: {}", base::Quote(row.client), base::Quote(row.name),
                      st.error().Message());
    return base::WrapFail("store: forget the server", st.error());
  }
  // The gateway serves it no more; its set-up ends and its log file is closed.
  if (gateway::Gateway* gw = c.server.Gateway()) gw->Upstreams().RemoveServer(row.id);
  return {};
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
  std::vector<std::string> errors;
  auto skip = [&](const db::Server& row, const base::Error& why) {
    errors.push_back(row.name + ": " + why.Message());
    ++reply.skipped;
  };
  db::DBTX& write = database->Write();
  for (const auto& row : *rows) {
    if (row.client != client) continue;
    const std::optional<bool> ours = servers::HoldsOurEntry(row);
    const bool entryGone = ours.has_value() && !*ours;
    if (!Routed(row) && !ours.value_or(false)) continue;  // never protected: nothing to put back
    if (!opt.restoreConfig) {
      // Asked to forget the servers without touching their files.
      if (auto st = Forget(c, write, row); !st) {
        skip(row, st.error());
        continue;
      }
      ++reply.ejected;
      continue;
    }
    if (entryGone) {
      // Nothing of ours left in its file: there is no entry to put back, and the row goes.
      (void)Forget(c, write, row);
      continue;
    }
    // Marked while the file and the row disagree: a start after a kill in between takes the
    // file's word and does not protect the entry again. A store that refuses the mark would
    // refuse the row's removal too: the file is then left as it is.
    if (auto st = MarkRestoring(*database, c.Context(), row.id); !st) {
      skip(row, st.error());
      continue;
    }
    if (auto st = servers::RestoreClientEntry(c.Context(), c.server, row, opt.plaintextSecrets); !st) {
      UnmarkRestoring(*database, c.Context(), row.id);
      base::log::Printf("eject client {}: restore server {}: {}", base::Quote(client), base::Quote(row.name),
                        st.error().Message());
      skip(row, st.error());
      continue;
    }
    // The mark stays when the row cannot go: the next start takes the file's word.
    if (auto st = Forget(c, write, row); !st) {
      skip(row, st.error());
      continue;
    }
    UnmarkRestoring(*database, c.Context(), row.id);
    ++reply.ejected;
  }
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
