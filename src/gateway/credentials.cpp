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

// The order matters. Bindings go in first, so that a reference a binding brings is resolved with
// the rest. The plaintext check inside boundEnv also runs before the vault is read; run
// afterwards, it could blank the very secrets just filled in.
base::Result<ServerConfig> ServerCredentials::Resolve(const base::Context& ctx, ServerConfig cfg,
                                                      std::string_view rulesetId) {
  if (auto env = boundEnv(ctx, cfg.ID, rulesetId, cfg.Env)) cfg.Env = std::move(*env);
  if (secrets_) {
    // Rewrites the text in place, or leaves it alone when it holds no reference. Only the one spot
    // FindRef returns is replaced and the result is not searched again, so a secret whose value
    // looks like a reference stays as it is.
    auto resolve = [&](secrets::RefPlace place, std::string_view where, std::string& text) -> base::Status {
      auto spot = secrets::FindRef(place, text);
      if (!spot) return base::Ok();
      auto secret = secretValue(ctx, cfg, spot->name);
      if (!secret) return std::unexpected(secret.error());
      // The line names the variable or header, or just "argument", and never the text itself,
      // which may hold sensitive parts.
      if (spot->legacy)
        log(fmt::format(
            "corvd: DEPRECATION: vault ref uses legacy $QUILLMERE_SECRET: prefix; update to $CORVD_SECRET: for {}",
            base::Quote(where)));
      text = secrets::WithValue(text, *spot, *secret);
      return base::Ok();
    };
    // The first failure ends the call. cfg is this call's own copy, so a half-resolved
    // configuration is dropped with it and the caller gets only the error.
    for (auto& [name, value] : cfg.Env)
      if (auto st = resolve(secrets::RefPlace::Value, name, value); !st) return std::unexpected(st.error());
    for (auto& arg : cfg.Args)
      if (auto st = resolve(secrets::RefPlace::Argument, "argument", arg); !st) return std::unexpected(st.error());
    for (auto& [name, value] : cfg.Headers)
      if (auto st = resolve(secrets::RefPlace::Header, name, value); !st) return std::unexpected(st.error());
  }
  if (oauth_) {
    // With no refresher for the server and ruleset, a token provider already in cfg stays.
    if (auto refresher = oauth_->GetRefresher(cfg.ID, rulesetId)) cfg.OAuthTokenProvider = std::move(refresher);
  }
  return cfg;
}

// Needs secrets_ to be set; Resolve calls it only inside that check. A secret that is absent gets
// the message meant for the user, while any other vault error is wrapped with the server and
// secret names so that the cause is kept.
base::Result<std::string> ServerCredentials::secretValue(const base::Context& ctx, const ServerConfig& cfg,
                                                         const std::string& name) {
  auto secret = secrets_->Get(ctx, name);
  if (secret) return std::move(secret->Value);
  if (secret.error().Kind() == base::ErrorKind::NotFound)
    return base::Fail(secrets::MissingSecretMessage(cfg.Name, name));
  return base::WrapFail(
      fmt::format("server {}: read secret {} from the vault", base::Quote(cfg.Name), base::Quote(name)),
      secret.error());
}

std::optional<std::map<std::string, std::string>> ServerCredentials::boundEnv(
    const base::Context& ctx, std::string_view serverId, std::string_view rulesetId,
    const std::map<std::string, std::string>& env) {
  if (!database_) return std::nullopt;
  auto copy = env;
  // An empty ruleset id means the server as a whole and is passed as NULL, not as an empty string.
  db::NullString ruleset = rulesetId.empty() ? db::NullString::Null() : db::NullString::Of(std::string(rulesetId));
  auto rows = db::CredentialBindingQueries(database_->Read()).ListBindingsForResolution(ctx, serverId, ruleset);
  if (!rows) {
    log(fmt::format("gateway: resolveCredentials {}/{}: {} (using fallback)", serverId, rulesetId,
                    rows.error().Message()));
    return std::nullopt;
  }
  // Two maps make the result independent of whether server-wide or ruleset rows come first. If
  // API_KEY is bound to A server-wide and to B for the ruleset, copy gets A and then B, so B is
  // used.
  std::map<std::string, std::string> serverWide, forRuleset;
  if (*rows) {
    for (const auto& b : **rows) (b.ruleset_id.Valid ? forRuleset : serverWide)[b.env_var] = b.secret_ref;
  }
  // A ruleset's binding wins over a server-wide one; both win over the server's own entry.
  for (const auto& [k, v] : serverWide) copy[k] = v;
  for (const auto& [k, v] : forRuleset) copy[k] = v;

  // Runs over the merged map, so a binding whose secret_ref is itself a plaintext credential is
  // blanked as well. The key stays with an empty value, and the start goes on without that
  // credential.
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

// Looks at cfg as given, without applying bindings, and changes nothing. It reports the first
// secret the vault says it does not have; other vault errors are passed over here, since they do
// not show that the secret is missing.
std::optional<std::string> ServerCredentials::MissingSecret(const base::Context& ctx, const ServerConfig& cfg) {
  if (!secrets_) return std::nullopt;
  for (const auto& ref : secrets::LaunchRefs(cfg.Env, cfg.Args, cfg.Headers)) {
    auto secret = secrets_->Get(ctx, ref.spot.name);
    if (!secret && secret.error().Kind() == base::ErrorKind::NotFound)
      return secrets::MissingSecretMessage(cfg.Name, ref.spot.name);
  }
  return std::nullopt;
}

// The text is made from the binding rows, with references left unresolved and overridden rows
// included. A server-wide and a ruleset binding of API_KEY give "s:API_KEY=A" and "r:API_KEY=B",
// each ended by a newline, in the order the query returns them. Adding, removing or repointing a
// binding therefore changes the scope.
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
