#include "server/ops/places.hpp"

#include <boost/json.hpp>
#include <set>

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/strings.hpp"
#include "configwriter/client_entries.hpp"
#include "configwriter/config_file.hpp"
#include "configwriter/document.hpp"
#include "configwriter/owned.hpp"
#include "configwriter/writer.hpp"
#include "db/queries_client_entries.hpp"
#include "secrets/store.hpp"
#include "server/ops/kept_entry.hpp"
#include "server/server.hpp"

namespace corvd::server {

namespace json = boost::json;

base::Result<std::vector<db::ClientEntry>> ServerPlaces(const base::Context& ctx, db::DBTX& read,
                                                        const db::Server& row) {
  auto places = db::ClientEntryQueries(read).ListClientEntriesByServer(ctx, row.id);
  if (!places) return std::unexpected(places.error());
  if (places->empty() && !row.config_path.empty()) {
    db::ClientEntry own;
    own.client = row.client;
    own.config_path = row.config_path;
    own.name = row.name;
    own.server_id = row.id;
    places->push_back(std::move(own));
  }
  return std::move(*places);
}

namespace {

std::string_view TextMember(const json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v && v->is_string() ? std::string_view(v->get_string()) : std::string_view();
}

std::string EnvMember(const json::object& entry, std::string_view key) {
  const auto* env = entry.if_contains("env");
  if (!env || !env->is_object()) return "";
  return std::string(TextMember(env->get_object(), key));
}

// Whether an entry of ours stands in for this server: its shim names it, or its environment does.
bool OursFor(const json::object& entry, const std::string& serverID) {
  if (auto id = configwriter::ShimEntryServerID(entry); id && !id->empty()) return *id == serverID;
  if (!configwriter::IsGatewayEntry(entry)) return false;
  const std::string named = EnvMember(entry, "CORVD_SERVER_ID");
  // A gateway address or an entry that names no server: ours, and this place's.
  return named.empty() || named == serverID;
}

}  // namespace

base::Result<PlaceHolds> ReadPlace(const db::ClientEntry& place, const db::Server& row,
                                   std::optional<json::object>* entry) {
  auto found = configwriter::ReadServerEntry(place.config_path, place.name, place.client);
  if (!found) return std::unexpected(found.error());
  if (entry) *entry = *found;
  if (!*found) return PlaceHolds::Nothing;
  const json::object& have = **found;
  if (configwriter::IsGatewayEntry(have)) return OursFor(have, row.id) ? PlaceHolds::Ours : PlaceHolds::Other;
  return configwriter::ProgramOf(have) == row.ClientProgram() ? PlaceHolds::Own : PlaceHolds::Other;
}

namespace {

// A value, argument or header with its reference replaced by the secret's value. A reference
// that cannot be resolved stays, and its secret's name goes to missing: the caller then writes
// nothing, since the client cannot resolve the reference either.
std::string Resolve(const base::Context& ctx, secrets::SecretStore* store, const std::string& serverName,
                    secrets::RefPlace place, const std::string& text, std::vector<std::string>* missing) {
  auto spot = secrets::FindRef(place, text);
  if (!spot) return text;
  if (store == nullptr) {
    if (missing) missing->push_back(spot->name);
    return text;
  }
  auto secret = store->Get(ctx, spot->name);
  if (!secret) {
    base::log::Printf("restore direct entry of {}: resolve secret {}: {}", base::Quote(serverName),
                      base::Quote(spot->name), secret.error().Message());
    if (missing) missing->push_back(spot->name);
    return text;
  }
  return secrets::WithValue(text, *spot, secret->Value);
}

std::string Member(const std::map<std::string, std::string>& m, const std::string& key) {
  auto it = m.find(key);
  return it == m.end() ? std::string() : it->second;
}

}  // namespace

std::optional<json::object> DirectEntry(const base::Context& ctx, Server& s, const db::Server& row,
                                        std::vector<std::string>* missing) {
  std::string command;
  std::string argsText = "[]";
  std::string envText = "{}";
  if (row.HasSavedLaunch()) {
    command = row.orig_command.String;
    if (row.orig_args.Valid) argsText = row.orig_args.String;
    if (row.orig_env.Valid) envText = row.orig_env.String;
  } else {
    command = row.command.String;
    const auto env = row.EnvMap();
    if (env.contains("CORVD_ORIG_COMMAND") || env.contains("CORVD_SERVER_ID")) {
      // The row's own launch data is a shim entry: what it stands in for is in its env.
      if (std::string c = Member(env, "CORVD_ORIG_COMMAND"); !c.empty()) command = c;
      if (std::string a = Member(env, "CORVD_ORIG_ARGS"); !a.empty()) argsText = a;
      if (std::string e = Member(env, "CORVD_ORIG_ENV"); !e.empty()) envText = e;
    } else {
      // A server never rewired is launched with what it has.
      if (row.args.Valid && !row.args.String.empty()) argsText = row.args.String;
      if (row.env.Valid && !row.env.String.empty()) envText = row.env.String;
    }
  }
  secrets::SecretStore* store = s.Secrets();
  if (command.empty() && row.url.Valid && !row.url.String.empty()) {
    // A remote server's own entry: its address (and headers) as the client called it.
    json::object entry;
    entry["type"] = row.transport == "sse" ? "sse" : "http";
    entry["url"] = row.url.String;
    if (const auto headers = row.HeaderMap(); !headers.empty()) {
      json::object h;
      for (const auto& [k, v] : headers) h[k] = Resolve(ctx, store, row.name, secrets::RefPlace::Header, v, missing);
      entry["headers"] = std::move(h);
    }
    return entry;
  }
  if (command.empty()) return std::nullopt;

  json::array args;
  for (const auto& a : db::DecodeTextList(argsText).value_or(std::vector<std::string>{}))
    args.emplace_back(Resolve(ctx, store, row.name, secrets::RefPlace::Argument, a, missing));
  json::object env;
  for (const auto& [k, v] : db::DecodeTextMap(envText).value_or(std::map<std::string, std::string>{}))
    env[k] = Resolve(ctx, store, row.name, secrets::RefPlace::Value, v, missing);
  json::object entry;
  entry["command"] = command;
  entry["args"] = std::move(args);
  if (!env.empty()) entry["env"] = std::move(env);
  return entry;
}

namespace {

// The client's own entry kept at protection, the references protect put there resolved (the
// user's own stay as written); nullopt when none. A moved credential whose secret is gone from
// the vault names it in missing.
std::optional<json::object> KeptOwnEntry(const base::Context& ctx, Server& s, const db::Server& row,
                                         const db::ClientEntry& place, std::vector<std::string>& missing) {
  if (!place.original.Valid) return std::nullopt;
  auto kept = DecodeKeptEntry(place.original.String);
  if (!kept || kept->entry.empty()) return std::nullopt;
  secrets::SecretStore* store = s.Secrets();
  ForEachLaunchString(kept->entry, [&](const std::string& spot, secrets::RefPlace where, json::value& v) {
    if (kept->Vaulted(spot)) v = Resolve(ctx, store, row.name, where, std::string(v.get_string()), &missing);
  });
  return std::move(kept->entry);
}

// The server's entry in the place's ".bak" copy when that is the client's own; nullopt
// otherwise. missing is set when there is no copy at all.
std::optional<json::object> BackupEntry(const db::ClientEntry& place, bool& missing) {
  missing = false;
  auto content = configwriter::ReadConfigBackup(configwriter::ClassifyConfigFile(place.config_path));
  if (!content || !*content) {
    missing = true;
    return std::nullopt;
  }
  auto doc = configwriter::DecodeDocument(**content);
  if (!doc) return std::nullopt;
  const json::object* servers = configwriter::ServersObject(*doc, place.client);
  if (servers == nullptr) return std::nullopt;
  const json::value* entry = servers->if_contains(place.name);
  if (entry == nullptr || !entry->is_object() || configwriter::IsGatewayEntry(entry->get_object())) return std::nullopt;
  return entry->get_object();
}

// The entry of ours for the row that the place's file holds under another name no place of the
// server is recorded at: the place's entry, renamed by the user before the record followed.
std::optional<std::pair<std::string, json::object>> RenamedEntry(const base::Context& ctx, Server& s,
                                                                 const db::ClientEntry& place, const db::Server& row) {
  auto content = configwriter::ReadConfigFile(configwriter::ClassifyConfigFile(place.config_path));
  if (!content || !*content) return std::nullopt;
  auto doc = configwriter::DecodeDocument(**content, configwriter::CommentsAllowed(place.client));
  if (!doc) return std::nullopt;
  const json::object* servers = configwriter::ServersObject(*doc, place.client);
  if (servers == nullptr) return std::nullopt;
  std::set<std::string> recorded;
  if (db::DB* database = s.Database())
    if (auto places = db::ClientEntryQueries(database->Read()).ListClientEntriesByServer(ctx, row.id))
      for (const auto& p : *places)
        if (p.client == place.client && p.config_path == place.config_path) recorded.insert(p.name);
  for (const auto& kv : *servers) {
    const std::string name(kv.key());
    if (recorded.contains(name) || !kv.value().is_object()) continue;
    const json::object& entry = kv.value().get_object();
    if (configwriter::ShimEntryServerID(entry) && OursFor(entry, row.id)) return std::make_pair(name, entry);
  }
  return std::nullopt;
}

}  // namespace

base::Result<json::object> OwnEntry(const base::Context& ctx, Server& s, const db::Server& row,
                                    const db::ClientEntry& place, bool withSecrets) {
  std::optional<json::object> entry;
  bool noBackup = false;
  std::vector<std::string> missing;
  if (withSecrets) entry = KeptOwnEntry(ctx, s, row, place, missing);
  // The launch data saved at protection is the server's own; the ".bak" copy is only the file
  // before its last write, which other writes may have made.
  if (withSecrets && !entry && !row.HasSavedLaunch()) entry = BackupEntry(place, noBackup);
  if (!entry) {
    db::Server source = row;
    // A row rewired before its launch data was kept: the shim entry in the file carries it.
    if (!row.HasSavedLaunch()) {
      auto shim = configwriter::ReadServerEntry(place.config_path, place.name, place.client);
      if (shim && *shim && configwriter::IsGatewayEntry(**shim)) {
        if (std::string cmd = EnvMember(**shim, "CORVD_ORIG_COMMAND"); !cmd.empty()) {
          source.orig_command = db::NullString::Of(cmd);
          source.orig_args = db::NullString::FromNonEmpty(EnvMember(**shim, "CORVD_ORIG_ARGS"));
          source.orig_env = db::NullString::FromNonEmpty(EnvMember(**shim, "CORVD_ORIG_ENV"));
        }
      }
    }
    entry = DirectEntry(ctx, s, source, withSecrets ? &missing : nullptr);
  }
  if (!missing.empty()) {
    // Writing the reference would leave the client a name it cannot resolve in place of its
    // credential: the entry stays ours, and the user is told which secret to put back.
    std::vector<std::string> quoted;
    quoted.reserve(missing.size());
    for (const auto& name : missing) quoted.push_back(base::Quote(name));
    return base::Fail(fmt::format("the vault holds no secret {} that the entry {} in {} needs; left as it is",
                                  base::Join(quoted, ", "), base::Quote(place.name), place.config_path));
  }
  if (!entry) {
    const std::string bak = place.config_path + ".bak";
    return base::Fail(
        noBackup ? "configwriter: no backup found at " + bak +
                       " — cannot restore automatically; manually remove the gateway entry from " + place.config_path
                 : "no direct entry for " + base::Quote(place.name) + " in " + bak +
                       " or in the saved launch data; manually remove the gateway entry from " + place.config_path);
  }
  if (!withSecrets) entry->erase("env");
  return std::move(*entry);
}

base::Status PlanGiveBack(const base::Context& ctx, Server& s, const db::Server& row,
                          const std::vector<db::ClientEntry>& places, bool withSecrets,
                          configwriter::PlaceEdits& edits) {
  for (const auto& place : places) {
    if (!place.IsRouted() && !place.IsMoved()) continue;
    std::optional<json::object> read;
    std::string name = place.name;
    if (!place.IsMoved()) {
      auto holds = ReadPlace(place, row, &read);
      if (!holds) return base::Fail(place.config_path + ": " + holds.error().Message());
      if (*holds == PlaceHolds::Nothing) {
        // Renamed by the user: given back under the name it has now, never left naming nothing.
        auto renamed = RenamedEntry(ctx, s, place, row);
        if (!renamed) continue;
        name = std::move(renamed->first);
        read = std::move(renamed->second);
      } else if (*holds != PlaceHolds::Ours) {
        continue;  // the user changed it since: theirs now
      }
    }
    auto own = OwnEntry(ctx, s, row, place, withSecrets);
    if (!own) return base::Fail(own.error().Message());
    if (place.IsMoved()) {
      // Kept out of its file by the ruleset injection: it goes back where it stood.
      edits.PutBack(place.client, place.config_path, place.name, json::value(std::move(*own)),
                    place.moved_after.Valid ? std::optional(place.moved_after.String) : std::nullopt, std::nullopt,
                    place.moved_colon.Valid ? std::optional(place.moved_colon.String) : std::nullopt);
    } else {
      // Only over our entry as read: an entry the user wrote there meanwhile stays theirs.
      edits.SetOver(place.client, place.config_path, name, std::move(*own), std::move(read));
    }
  }
  return {};
}

}  // namespace corvd::server
