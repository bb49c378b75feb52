/*
 * Reads vault references out of stored server rows and builds tables from secret name to server
 * name. EnvOf and ArgsOf decode the columns, LaunchSecretNames gathers the names found in them,
 * and the table builders pass each name to Note, which settles clashes. A column that does not
 * decode counts as empty there, so it does not hide the references in the others. No state is kept
 * between calls.
 */
#include "server/vault_refs.hpp"

#include <algorithm>

#include "base/json.hpp"
#include "base/timefmt.hpp"
#include "gateway/server_configs.hpp"
#include "secrets/store.hpp"

namespace corvd::server {

namespace {

// The first server to name a secret gets the entry, and a server of another name turns it into
// kMultipleServers, where it stays. Servers a, a, b leave "a", "a", then "Multiple servers".
void Note(RefTable& table, const std::string& secret, const std::string& server) {
  if (secret.empty()) return;
  auto [it, inserted] = table.emplace(secret, server);
  if (!inserted && it->second != server) it->second = std::string(kMultipleServers);
}

// The secret that follows either prefix; nullopt when the text begins with neither.
std::optional<std::string> RefName(std::string_view text) {
  auto ref = secrets::ParseValueRef(text);
  if (!ref) return std::nullopt;
  return ref->name;
}

}  // namespace

std::string CurrentRef(std::string_view value) {
  if (value.starts_with(secrets::kLegacyRefPrefix))
    return std::string(secrets::kRefPrefix) + std::string(value.substr(secrets::kLegacyRefPrefix.size()));
  return std::string(value);
}

std::optional<std::map<std::string, std::string>> EnvOf(const db::NullString& column) {
  if (!column.Valid || column.String.empty()) return std::nullopt;
  auto v = base::json::Parse(column.String);
  if (!v || !v->is_object()) return std::nullopt;
  std::map<std::string, std::string> out;
  for (const auto& m : v->get_object()) {
    // One member that is no text refuses the whole column: {"A":"x","B":1} gives nullopt, not a
    // map with A alone. An empty object still gives an empty map.
    if (!m.value().is_string()) return std::nullopt;
    out[std::string(m.key())] = std::string(m.value().get_string());
  }
  return out;
}

std::optional<std::vector<std::string>> ArgsOf(const db::NullString& column) {
  if (!column.Valid) return std::nullopt;
  return db::DecodeTextList(column.String);
}

std::vector<std::string> LaunchSecretNames(const db::Server& s, bool kept) {
  std::vector<std::string> names;
  auto note = [&](const std::vector<secrets::LaunchRef>& refs) {
    // The linear search keeps the order in which names were found, which a sorted set would lose.
    for (const auto& ref : refs)
      if (std::find(names.begin(), names.end(), ref.spot.name) == names.end()) names.push_back(ref.spot.name);
  };
  const auto headers = EnvOf(db::NullString::Of(s.headers)).value_or(std::map<std::string, std::string>{});
  note(secrets::LaunchRefs(EnvOf(s.env).value_or(std::map<std::string, std::string>{}),
                           ArgsOf(s.args).value_or(std::vector<std::string>{}), headers));
  // The headers were noted in the first pass, so this one hands over an empty map for them.
  if (kept)
    note(secrets::LaunchRefs(EnvOf(s.orig_env).value_or(std::map<std::string, std::string>{}),
                             ArgsOf(s.orig_args).value_or(std::vector<std::string>{}), {}));
  return names;
}

RefTable RoutedServerRefs(const std::vector<db::Server>& servers) {
  RefTable table;
  for (const auto& s : servers)
    if (s.IsProtected())
      for (const auto& name : LaunchSecretNames(s, false)) Note(table, name, s.name);
  return table;
}

// A secret named only in the kept launch data appears here but not in RoutedServerRefs.
RefTable ServerRefs(const std::vector<db::Server>& servers) {
  RefTable table;
  for (const auto& s : servers)
    for (const auto& name : LaunchSecretNames(s, true)) Note(table, name, s.name);
  return table;
}

// Adds to a table that may already hold launch references; a secret found in both under the same
// server name keeps that single name.
void NoteBindings(RefTable& table, const std::string& serverName, const std::vector<db::CredentialBindingRow>& rows) {
  for (const auto& b : rows)
    if (auto name = RefName(b.secret_ref)) Note(table, *name, serverName);
}

std::string ExpiryColour(std::string_view expiresAt, std::chrono::system_clock::time_point now) {
  if (expiresAt.empty()) return "green";
  auto t = base::ParseRFC3339(expiresAt);
  if (!t) return "green";
  if (*t < now) return "red";
  // 604800 seconds are 7 days. Both comparisons are strict: an expiry equal to now is yellow, and
  // one exactly 7 days ahead is green.
  if (*t < now + std::chrono::seconds(604800)) return "yellow";
  return "green";
}

}  // namespace corvd::server
