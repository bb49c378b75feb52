// The launch environment and arguments of a client session's upstream connection: credential
// bindings, the refusal of plaintext credentials, and vault references resolved.
#include "base/strings.hpp"
#include "db/db.hpp"
#include "db/queries_credential_bindings.hpp"
#include "gateway/upstream_set.hpp"
#include "scanner/scanner.hpp"
#include "secrets/store.hpp"

namespace corvd::gateway {

namespace {

bool IsReference(std::string_view value) {
  return value.starts_with(secrets::kRefPrefix) || value.starts_with(secrets::kLegacyRefPrefix);
}

}  // namespace

std::map<std::string, std::string> UpstreamSet::resolveCredentials(const base::Context& ctx, std::string_view serverId,
                                                                   std::string_view rulesetId,
                                                                   const std::map<std::string, std::string>& env) {
  if (!database_) return env;
  auto copy = env;
  db::NullString ruleset = rulesetId.empty() ? db::NullString::Null() : db::NullString::Of(std::string(rulesetId));
  auto rows = db::CredentialBindingQueries(database_->Read()).ListBindingsForResolution(ctx, serverId, ruleset);
  if (!rows) {
    log(fmt::format("gateway: resolveCredentials {}/{}: {} (using fallback)", serverId, rulesetId,
                    rows.error().Message()));
    return env;
  }
  std::map<std::string, std::string> serverWide, forRuleset;
  if (*rows) {
    for (const auto& b : **rows) (b.ruleset_id.Valid ? forRuleset : serverWide)[b.env_var] = b.secret_ref;
  }
  // A ruleset's binding wins over a server-wide one; both win over the server's own entry.
  for (const auto& [k, v] : serverWide) copy[k] = v;
  for (const auto& [k, v] : forRuleset) copy[k] = v;

  for (auto& [name, value] : copy) {
    // An empty value holds nothing to refuse.
    if (value.empty() || IsReference(value)) continue;
    if (!scanner::IsCredentialKey(name) && !scanner::IsCredentialValue(value)) continue;
    log(
        fmt::format("SECURITY: server {}: env key {} contains a plaintext credential not stored in vault — blocking. "
                    "Move this credential to the vault.",
                    serverId, base::Quote(name)));
    value.clear();
  }
  if (secrets_) copy = secrets_->EnrichEnv(ctx, copy).env;
  return copy;
}

std::vector<std::string> UpstreamSet::resolveArgs(const base::Context& ctx, const std::vector<std::string>& args) {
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

std::pair<bool, std::string> UpstreamSet::checkMissingServerSecrets(const base::Context& ctx,
                                                                    std::string_view serverId) {
  if (!secrets_) return {false, {}};
  auto cfg = ConfigFor(serverId);
  if (!cfg) return {false, {}};
  auto enriched = secrets_->EnrichEnv(ctx, cfg->Env);
  if (enriched.unresolved.empty()) return {false, {}};
  const std::string& name = enriched.unresolved.front();
  return {true, fmt::format("server {} requires secret {} but it is not set in the vault — run: corvd vault set {}",
                            base::Quote(cfg->Name), base::Quote(name), name)};
}

}  // namespace corvd::gateway
