// Ejecting a client: its servers are handed back to direct launch in its files and forgotten
// by the inventory, and its project files are cleaned.
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/strings.hpp"
#include "configwriter/config_file.hpp"
#include "configwriter/document.hpp"
#include "configwriter/owned.hpp"
#include "configwriter/project_sync.hpp"
#include "configwriter/writer.hpp"
#include "db/queries_oauth_tokens.hpp"
#include "db/queries_servers.hpp"
#include "secrets/store.hpp"
#include "server/api/groups.hpp"
#include "server/decode.hpp"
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
  int64_t ejected = 0;
  int64_t skipped = 0;
};
BOOST_DESCRIBE_STRUCT(EjectReply, (), (client_id, ejected, skipped))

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

boost::json::array TextList(std::string_view json) {
  boost::json::array out;
  if (json.empty()) return out;
  auto v = base::json::Parse(json);
  if (!v || !v->is_array()) return out;
  for (const auto& a : v->get_array())
    if (a.is_string()) out.push_back(a);
  return out;
}

// The saved environment with its vault references resolved. A reference that cannot be
// resolved (no vault, no such secret) is left out: the reference text would only break the
// server, and a credential is never guessed.
boost::json::object ResolvedEnv(const Ctx& c, std::string_view json, const std::string& server) {
  boost::json::object out;
  if (json.empty()) return out;
  auto v = base::json::Parse(json);
  if (!v || !v->is_object()) return out;
  secrets::SecretStore* store = c.server.Secrets();
  for (const auto& m : v->get_object()) {
    if (!m.value().is_string()) continue;
    std::string_view value = m.value().get_string();
    auto ref = secrets::ParseValueRef(value);
    if (!ref) {
      out[m.key()] = m.value();
      continue;
    }
    if (store) {
      if (auto secret = store->Get(c.Context(), ref->name)) {
        out[m.key()] = secret->Value;
        continue;
      }
    }
    base::log::Printf("eject: server {}: secret {} for {} could not be resolved; left out", base::Quote(server),
                      base::Quote(ref->name), std::string_view(m.key()));
  }
  return out;
}

// The shim entry of the server in the client's file, when the file holds one of ours.
std::optional<boost::json::object> ShimEntryInFile(const std::string& path, const std::string& client,
                                                   const std::string& name) {
  auto data = configwriter::ReadConfigFile(configwriter::ClassifyConfigFile(path));
  if (!data || !*data) return std::nullopt;
  auto doc = configwriter::DecodeDocument(**data);
  if (!doc) return std::nullopt;
  const boost::json::object* cur = &*doc;
  std::vector<std::string> keyPath = configwriter::WriteServersKeyPath(client);
  if (keyPath.empty()) keyPath = {configwriter::serversKeyForClient(client)};
  for (const auto& key : keyPath) {
    const auto* v = cur->if_contains(key);
    if (!v || !v->is_object()) return std::nullopt;
    cur = &v->get_object();
  }
  const auto* entry = cur->if_contains(name);
  if (!entry || !entry->is_object() || !configwriter::IsOwnedEntry(entry->get_object())) return std::nullopt;
  return entry->get_object();
}

std::string EnvText(const boost::json::object& entry, std::string_view key) {
  const auto* env = entry.if_contains("env");
  if (!env || !env->is_object()) return "";
  const auto* v = env->get_object().if_contains(key);
  return v && v->is_string() ? std::string(v->get_string()) : "";
}

// The direct entry that replaces the server's shim entry; none when nothing says how the
// server was launched before the takeover (the file's entry is then left alone).
std::optional<boost::json::object> DirectEntry(const Ctx& c, const db::Server& row, const std::string& client,
                                               bool withEnv) {
  std::string command, argsJSON, envJSON;
  if (row.orig_command.Valid && !row.orig_command.String.empty()) {
    command = row.orig_command.String;
    argsJSON = row.orig_args.Valid ? row.orig_args.String : "";
    envJSON = row.orig_env.Valid ? row.orig_env.String : "";
  } else if (auto shim = ShimEntryInFile(row.config_path, client, row.name)) {
    // A row rewired before its launch data was kept: the shim entry carries it.
    command = EnvText(*shim, "CORVD_ORIG_COMMAND");
    argsJSON = EnvText(*shim, "CORVD_ORIG_ARGS");
    envJSON = EnvText(*shim, "CORVD_ORIG_ENV");
  }
  if (command.empty()) return std::nullopt;
  boost::json::object entry;
  entry["command"] = command;
  entry["args"] = TextList(argsJSON);
  entry["env"] = withEnv ? ResolvedEnv(c, envJSON, row.name) : boost::json::object();
  return entry;
}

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

  EjectReply reply{client, 0, 0};
  db::DBTX& write = database->Write();
  for (const auto& row : *rows) {
    if (row.client != client) continue;
    if (opt.restoreConfig && !row.config_path.empty()) {
      if (auto entry = DirectEntry(c, row, client, opt.plaintextSecrets)) {
        if (auto st = configwriter::InjectServer(row.config_path, row.name, client, *entry); !st) {
          base::log::Printf("eject client {}: restore server {} (non-fatal): {}", base::Quote(client),
                            base::Quote(row.name), st.error().Message());
          ++reply.skipped;
          continue;
        }
      }
    }
    (void)db::ServerQueries(write).DeleteToolsByServer(c.Context(), row.id);
    (void)db::OAuthTokenQueries(write).DeleteOAuthTokensByServer(c.Context(), row.id);
    (void)db::ServerQueries(write).DeleteServer(c.Context(), row.id);
    ++reply.ejected;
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
