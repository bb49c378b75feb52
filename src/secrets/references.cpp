// Vault references in environments, headers and launch arguments.
#include <fmt/format.h>

#include <set>

#include "base/json.hpp"
#include "base/strings.hpp"
#include "db/queries_secrets.hpp"
#include "secrets/resolve.hpp"
#include "secrets/store.hpp"

namespace corvd::secrets {

// Tests the same two prefixes as ParseValueRef; a prefix added to one must be added to the other.
bool IsValueRef(std::string_view value) {
  return base::HasPrefix(value, kRefPrefix) || base::HasPrefix(value, kLegacyRefPrefix);
}

// "$CORVD_SECRET:db" gives the name "db" with legacy false. A bare prefix still counts as a
// reference, with an empty name.
std::optional<RefName> ParseValueRef(std::string_view value) {
  if (base::HasPrefix(value, kRefPrefix)) return RefName{std::string(value.substr(kRefPrefix.size())), false};
  if (base::HasPrefix(value, kLegacyRefPrefix))
    return RefName{std::string(value.substr(kLegacyRefPrefix.size())), true};
  return std::nullopt;
}

std::optional<RefSpot> FindRef(RefPlace place, std::string_view text) {
  // Tries the text from pos to its end as a reference. pos may equal the text's length, as after a
  // trailing "=", and the empty rest is then simply no reference.
  auto at = [&](std::size_t pos) -> std::optional<RefSpot> {
    auto ref = ParseValueRef(text.substr(pos));
    if (!ref) return std::nullopt;
    return RefSpot{pos, std::move(ref->name), ref->legacy};
  };
  // The whole text is tried first, so "$CORVD_SECRET:a=b" names the secret "a=b" and is not split
  // at its "=".
  if (auto whole = at(0)) return whole;
  switch (place) {
    case RefPlace::Value:
      return std::nullopt;
    case RefPlace::Argument:
      // In "--env=TOKEN=$CORVD_SECRET:t" the "=" at 5 is followed by "TOKEN", which is no prefix;
      // the one at 11 is, so the reference begins at 12.
      for (auto eq = text.find('='); eq != std::string_view::npos; eq = text.find('=', eq + 1))
        if (auto spot = at(eq + 1)) return spot;
      return std::nullopt;
    case RefPlace::Header:
      // Only the first blank counts: "Bearer $CORVD_SECRET:t" gives position 7, while a second
      // blank after the scheme would leave no reference to find.
      if (auto blank = text.find(' '); blank != std::string_view::npos) return at(blank + 1);
      return std::nullopt;
  }
  return std::nullopt;
}

// Whatever follows spot.at is dropped, since a reference runs to the end. "Bearer $CORVD_SECRET:t"
// with the spot at 7 and the value "abc" becomes "Bearer abc". The spot must come from this same
// text.
std::string WithValue(std::string_view text, const RefSpot& spot, std::string_view value) {
  std::string out(text.substr(0, spot.at));
  out += value;
  return out;
}

std::optional<std::string> ResolvedText(const base::Context& ctx, SecretStore& store, RefPlace place,
                                        std::string_view text) {
  auto spot = FindRef(place, text);
  if (!spot) return std::nullopt;
  auto secret = store.Get(ctx, spot->name);
  // Every failure of Get ends as nullopt, a failed decryption as much as an unknown name.
  if (!secret) return std::nullopt;
  return WithValue(text, *spot, secret->Value);
}

ValueResolver ResolverOf(const base::Context& ctx, SecretStore* store) {
  // An empty std::function, which throws when called; callers must test it first.
  if (store == nullptr) return {};
  // The store is captured as a pointer, so it must outlive the resolver.
  return [ctx, store](bool header, const std::string& value) {
    return ResolvedText(ctx, *store, header ? RefPlace::Header : RefPlace::Value, value);
  };
}

// Each text yields at most one entry, and argument positions count from 0, so the second argument
// is "args:1".
std::vector<LaunchRef> LaunchRefs(const EnvMap& env, const std::vector<std::string>& args, const EnvMap& headers) {
  std::vector<LaunchRef> refs;
  for (const auto& [key, value] : env)
    if (auto spot = FindRef(RefPlace::Value, value)) refs.push_back({RefPlace::Value, "env:" + key, std::move(*spot)});
  for (std::size_t i = 0; i < args.size(); ++i)
    if (auto spot = FindRef(RefPlace::Argument, args[i]))
      refs.push_back({RefPlace::Argument, "args:" + std::to_string(i), std::move(*spot)});
  for (const auto& [key, value] : headers)
    if (auto spot = FindRef(RefPlace::Header, value))
      refs.push_back({RefPlace::Header, "header:" + key, std::move(*spot)});
  return refs;
}

std::string MissingSecretMessage(std::string_view serverName, std::string_view secretName) {
  return fmt::format(
      "server {} requires secret {} but it is not set in the vault — store it on the dashboard's Vaults page or in "
      "the TUI's Vault tab (corvd tui)",
      base::Quote(serverName), base::Quote(secretName));
}

base::Result<std::vector<std::string>> SecretStore::ValidateEnvMaps(const base::Context& ctx,
                                                                    const std::vector<EnvMap>& maps) {
  std::vector<std::string> warnings;
  std::set<std::string, std::less<>> seen;
  db::SecretQueries q(*db_);
  for (const auto& m : maps) {
    for (const auto& [key, value] : m) {
      // Takes whole values only. References inside arguments or after a header's scheme are found
      // here because ServerReferenceMaps has already cut them down to whole values.
      auto ref = ParseValueRef(value);
      // Names are compared without their prefix, so a secret referenced in both the current and
      // the older form is looked up, and warned of, once.
      if (!ref || !seen.insert(ref->name).second) continue;
      auto exists = q.SecretExists(ctx, ref->name);
      // A failed query ends the check and drops the warnings gathered so far, so that an
      // unanswered lookup is not reported as a missing secret.
      if (!exists) return base::WrapFail("secrets: validate " + base::Quote(ref->name), exists.error());
      if (*exists == 0) warnings.push_back("vault secret referenced but not found: " + ref->name);
    }
  }
  return warnings;
}

namespace {

// A JSON object whose members are all texts; nullopt for anything else.
std::optional<EnvMap> TextObject(const db::NullString& column) {
  // A NULL or empty column is treated like unusable JSON; ServerReferenceMaps turns either into an
  // empty map.
  if (!column.Valid || column.String.empty()) return std::nullopt;
  auto v = base::json::Parse(column.String);
  if (!v || !v->is_object()) return std::nullopt;
  EnvMap m;
  for (const auto& [k, val] : v->as_object()) {
    if (!val.is_string()) return std::nullopt;
    m[std::string(k)] = std::string(val.as_string());
  }
  return m;
}

// A JSON array whose members are all texts; nullopt for anything else.
std::optional<std::vector<std::string>> TextList(const db::NullString& column) {
  if (!column.Valid || column.String.empty()) return std::nullopt;
  auto v = base::json::Parse(column.String);
  if (!v || !v->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& item : v->as_array()) {
    if (!item.is_string()) return std::nullopt;
    out.emplace_back(item.as_string());
  }
  return out;
}

}  // namespace

std::vector<EnvMap> ServerReferenceMaps(const std::vector<db::Server>& servers) {
  std::vector<EnvMap> maps;
  for (const auto& s : servers) {
    // One choice for command, environment and arguments together, so the two sets of columns are
    // never mixed. URL and headers are read from the same columns either way.
    bool useOrig = s.orig_command.Valid && !s.orig_command.String.empty();
    std::string command = useOrig ? s.orig_command.String : (s.command.Valid ? s.command.String : "");
    std::string url = s.url.Valid ? s.url.String : "";
    if (command.empty() && url.empty()) continue;
    // Keyed by where the reference stands; the "env:", "args:" and "header:" prefixes keep a
    // variable and a header of the same name apart. An argument "--key=$CORVD_SECRET:t" at
    // position 1 is stored as "args:1" with the value "$CORVD_SECRET:t".
    EnvMap refs;
    for (const auto& ref : LaunchRefs(TextObject(useOrig ? s.orig_env : s.env).value_or(EnvMap{}),
                                      TextList(useOrig ? s.orig_args : s.args).value_or(std::vector<std::string>{}),
                                      TextObject(db::NullString::Of(s.headers)).value_or(EnvMap{})))
      refs[ref.where] = (ref.spot.legacy ? std::string(kLegacyRefPrefix) : std::string(kRefPrefix)) + ref.spot.name;
    // A kept server without references still adds its map, an empty one.
    maps.push_back(std::move(refs));
  }
  return maps;
}

}  // namespace corvd::secrets
