// The launch data of a client session's upstream connection: credential bindings, the refusal
// of plaintext credentials, vault references resolved, the OAuth token; the missing-secret check.
#include "gateway/credentials.hpp"

#include "base/strings.hpp"
#include "base/uuid.hpp"
#include "db/db.hpp"
#include "db/queries_credential_bindings.hpp"
#include "gateway/sinks.hpp"
#include "oauth/manager.hpp"
#include "scanner/scanner.hpp"
#include "secrets/store.hpp"

namespace corvd::gateway {

ServerCredentials::ServerCredentials(Uses uses)
    : database_(uses.database), secrets_(uses.secrets), oauth_(uses.oauth), logger_(std::move(uses.logger)) {}

void ServerCredentials::log(std::string_view line) const {
  WriteLine(logger_, line);
}

base::Result<ServerConfig> ServerCredentials::ForClientSession(const base::Context& ctx, ServerConfig cfg,
                                                               std::string_view rulesetId) {
  return Resolve(ctx, std::move(cfg), rulesetId);
}

base::Result<ServerConfig> ServerCredentials::ForShimSession(const base::Context& ctx, ServerConfig cfg,
                                                             std::string_view rulesetId) {
  return Resolve(ctx, std::move(cfg), rulesetId);
}

base::Result<ServerConfig> ServerCredentials::Resolve(const base::Context& ctx, ServerConfig cfg,
                                                      std::string_view rulesetId) {
  if (auto env = boundEnv(ctx, cfg.ID, rulesetId, cfg.Env)) cfg.Env = std::move(*env);
  if (secrets_) {
    for (auto& [name, value] : cfg.Env) {
      auto ref = secrets::ParseValueRef(value);
      if (!ref) continue;
      auto secret = secretValue(ctx, cfg, ref->name);
      if (!secret) return std::unexpected(secret.error());
      value = std::move(*secret);
    }
    const std::string keyedRef = "=" + std::string(secrets::kRefPrefix);
    for (auto& arg : cfg.Args) {
      if (auto pos = arg.find(keyedRef); pos != std::string::npos) {
        auto secret = secretValue(ctx, cfg, arg.substr(pos + keyedRef.size()));
        if (!secret) return std::unexpected(secret.error());
        arg = arg.substr(0, pos) + "=" + *secret;
      } else if (arg.starts_with(secrets::kRefPrefix)) {
        auto secret = secretValue(ctx, cfg, arg.substr(secrets::kRefPrefix.size()));
        if (!secret) return std::unexpected(secret.error());
        arg = std::move(*secret);
      }
    }
    for (auto& [name, value] : cfg.Headers) {
      // A whole value, or the credential after its scheme ("Bearer <reference>").
      std::string scheme;
      std::string_view rest = value;
      if (auto blank = value.find(' '); blank != std::string::npos && !secrets::IsValueRef(value)) {
        scheme = value.substr(0, blank + 1);
        rest = std::string_view(value).substr(blank + 1);
      }
      auto ref = secrets::ParseValueRef(rest);
      if (!ref) continue;
      auto secret = secretValue(ctx, cfg, ref->name);
      if (!secret) return std::unexpected(secret.error());
      value = scheme + *secret;
    }
  }
  if (oauth_) {
    if (auto refresher = oauth_->GetRefresher(cfg.ID, rulesetId)) cfg.OAuthTokenProvider = std::move(refresher);
  }
  return cfg;
}

base::Result<std::string> ServerCredentials::secretValue(const base::Context& ctx, const ServerConfig& cfg,
                                                         const std::string& name) {
  auto secret = secrets_->Get(ctx, name);
  if (secret) return std::move(secret->Value);
  if (secret.error().Kind() == base::ErrorKind::NotFound)
    return base::Failf("server {} requires secret {} but it is not set in the vault — run: corvd vault set {}",
                       base::Quote(cfg.Name), base::Quote(name), name);
  return base::WrapFail(
      fmt::format("server {}: read secret {} from the vault", base::Quote(cfg.Name), base::Quote(name)),
      secret.error());
}

std::optional<std::map<std::string, std::string>> ServerCredentials::boundEnv(
    const base::Context& ctx, std::string_view serverId, std::string_view rulesetId,
    const std::map<std::string, std::string>& env) {
  if (!database_) return std::nullopt;
  auto copy = env;
  db::NullString ruleset = rulesetId.empty() ? db::NullString::Null() : db::NullString::Of(std::string(rulesetId));
  auto rows = db::CredentialBindingQueries(database_->Read()).ListBindingsForResolution(ctx, serverId, ruleset);
  if (!rows) {
    log(fmt::format("gateway: resolveCredentials {}/{}: {} (using fallback)", serverId, rulesetId,
                    rows.error().Message()));
    return std::nullopt;
  }
  std::map<std::string, std::string> serverWide, forRuleset;
  if (*rows) {
    for (const auto& b : **rows) (b.ruleset_id.Valid ? forRuleset : serverWide)[b.env_var] = b.secret_ref;
  }
  // A ruleset's binding wins over a server-wide one; both win over the server's own entry.
  for (const auto& [k, v] : serverWide) copy[k] = v;
  for (const auto& [k, v] : forRuleset) copy[k] = v;

  for (auto& [name, value] : copy) {
    if (!scanner::IsPlaintextCredential(name, value)) continue;
    log(
        fmt::format("SECURITY: server {}: env key {} contains a plaintext credential not stored in vault — blocking. "
                    "Move this credential to the vault.",
                    serverId, base::Quote(name)));
    value.clear();
  }
  return copy;
}

std::map<std::string, std::string> ServerCredentials::resolveCredentials(
    const base::Context& ctx, std::string_view serverId, std::string_view rulesetId,
    const std::map<std::string, std::string>& env) {
  auto bound = boundEnv(ctx, serverId, rulesetId, env);
  if (!bound) return env;
  if (secrets_) return secrets_->EnrichEnv(ctx, *bound).env;
  return *bound;
}

std::vector<std::string> ServerCredentials::resolveArgs(const base::Context& ctx,
                                                        const std::vector<std::string>& args) {
  if (!secrets_ || args.empty()) return args;
  const std::string keyedRef = "=" + std::string(secrets::kRefPrefix);
  std::vector<std::string> out;
  out.reserve(args.size());
  for (const std::string& arg : args) {
    if (auto pos = arg.find(keyedRef); pos != std::string::npos) {
      std::string key = arg.substr(0, pos);
      std::string name = arg.substr(pos + keyedRef.size());
      auto secret = secrets_->Get(ctx, name);
      if (secret) {
        out.push_back(key + "=" + secret->Value);
      } else {
        log(fmt::format("gateway: resolveArgs: vault secret {} not found for arg {} — arg will be empty",
                        base::Quote(name), base::Quote(key)));
        out.push_back(key + "=");
      }
    } else if (arg.starts_with(secrets::kRefPrefix)) {
      auto secret = secrets_->Get(ctx, arg.substr(secrets::kRefPrefix.size()));
      out.push_back(secret ? secret->Value : arg);
    } else {
      out.push_back(arg);
    }
  }
  return out;
}

std::optional<std::string> ServerCredentials::MissingSecret(const base::Context& ctx, const ServerConfig& cfg) {
  if (!secrets_) return std::nullopt;
  auto enriched = secrets_->EnrichEnv(ctx, cfg.Env);
  if (enriched.unresolved.empty()) return std::nullopt;
  const std::string& name = enriched.unresolved.front();
  return fmt::format("server {} requires secret {} but it is not set in the vault — run: corvd vault set {}",
                     base::Quote(cfg.Name), base::Quote(name), name);
}

std::string ServerCredentials::CredentialScope(const base::Context& ctx, std::string_view serverId,
                                               std::string_view rulesetId) {
  db::DB* database = database_.get();
  if (!database) return {};
  db::NullString ruleset = rulesetId.empty() ? db::NullString::Null() : db::NullString::Of(std::string(rulesetId));
  auto rows = db::CredentialBindingQueries(database->Read()).ListBindingsForResolution(ctx, serverId, ruleset);
  // A failed read gives a scope no stored result has, so the call is never answered from the
  // cache under credentials it cannot vouch for.
  if (!rows) return "unreadable:" + base::NewUUIDv4();
  std::string scope;
  if (*rows) {
    for (const auto& b : **rows) {
      scope += b.ruleset_id.Valid ? "r:" : "s:";
      scope += b.env_var;
      scope += '=';
      scope += b.secret_ref;
      scope += '\n';
    }
  }
  return scope;
}

}  // namespace corvd::gateway
