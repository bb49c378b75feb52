// Vault references in environments, headers and launch arguments.
#include <cstdio>
#include <set>

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/strings.hpp"
#include "db/queries_secrets.hpp"
#include "secrets/store.hpp"

namespace corvd::secrets {

bool IsValueRef(std::string_view value) {
  return base::HasPrefix(value, kRefPrefix) || base::HasPrefix(value, kLegacyRefPrefix);
}

std::optional<RefName> ParseValueRef(std::string_view value) {
  if (base::HasPrefix(value, kRefPrefix)) return RefName{std::string(value.substr(kRefPrefix.size())), false};
  if (base::HasPrefix(value, kLegacyRefPrefix))
    return RefName{std::string(value.substr(kLegacyRefPrefix.size())), true};
  return std::nullopt;
}

std::optional<std::string> ParseArgRef(std::string_view arg) {
  if (base::HasPrefix(arg, kRefPrefix)) return std::string(arg.substr(kRefPrefix.size()));
  if (base::HasPrefix(arg, "--")) {
    if (auto cut = base::Cut(arg, "="); cut && base::HasPrefix(cut->second, kRefPrefix))
      return std::string(cut->second.substr(kRefPrefix.size()));
  }
  return std::nullopt;
}

base::Result<std::string> ResolveArg(const base::Context& ctx, SecretStore& store, std::string_view arg) {
  auto name = ParseArgRef(arg);
  if (!name) return std::string(arg);
  auto secret = store.Get(ctx, *name);
  if (!secret) return std::unexpected(secret.error());
  if (base::HasPrefix(arg, kRefPrefix)) return std::move(secret->Value);
  auto cut = base::Cut(arg, "=");
  return std::string(cut->first) + "=" + secret->Value;
}

Enriched SecretStore::EnrichEnv(const base::Context& ctx, const EnvMap& env) {
  Enriched out;
  for (const auto& [key, value] : env) {
    auto ref = ParseValueRef(value);
    if (!ref) {
      out.env[key] = value;
      continue;
    }
    if (ref->legacy) {
      base::log::Printf(
          "corvd: DEPRECATION: vault ref uses legacy $QUILLMERE_SECRET: prefix; update to $CORVD_SECRET: for {}",
          base::Quote(key));
    }
    auto secret = Get(ctx, ref->name);
    if (secret) {
      out.env[key] = std::move(secret->Value);
    } else {
      out.env[key] = "";
      out.unresolved.push_back(ref->name);
    }
  }
  return out;
}

base::Result<std::vector<std::string>> SecretStore::ValidateEnvMaps(const base::Context& ctx,
                                                                    const std::vector<EnvMap>& maps) {
  std::vector<std::string> warnings;
  std::set<std::string, std::less<>> seen;
  db::SecretQueries q(*db_);
  for (const auto& m : maps) {
    for (const auto& [key, value] : m) {
      auto ref = ParseValueRef(value);
      if (!ref || !seen.insert(ref->name).second) continue;
      auto exists = q.SecretExists(ctx, ref->name);
      if (!exists) return base::WrapFail("secrets: validate " + base::Quote(ref->name), exists.error());
      if (*exists == 0) warnings.push_back("vault secret referenced but not found: " + ref->name);
    }
  }
  return warnings;
}

namespace {

// A JSON object whose members are all texts; nullopt for anything else.
std::optional<EnvMap> TextObject(const db::NullString& column) {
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

}  // namespace

std::vector<EnvMap> ServerReferenceMaps(const std::vector<db::Server>& servers) {
  std::vector<EnvMap> maps;
  for (const auto& s : servers) {
    bool useOrig = s.orig_command.Valid && !s.orig_command.String.empty();
    std::string command = useOrig ? s.orig_command.String : (s.command.Valid ? s.command.String : "");
    std::string url = s.url.Valid ? s.url.String : "";
    if (command.empty() && url.empty()) continue;
    maps.push_back(TextObject(useOrig ? s.orig_env : s.env).value_or(EnvMap{}));
    if (auto headers = TextObject(db::NullString::Of(s.headers)); headers && !headers->empty())
      maps.push_back(std::move(*headers));
  }
  return maps;
}

}  // namespace corvd::secrets
