#pragma once
// Queries: one typed operation per SQL statement, named after the statement's "-- name:" header
// (src/db/queries/<family>.sql). It holds only the DBTX it runs on (a pool or a transaction),
// so building one is free: callers build a fresh one per use.
//
// Conventions of every operation:
//   - the caller's context comes first, then the statement's arguments in placeholder order
//     (or one parameter record where the statement has many);
//   - a ":one" operation returns the row, or the store's no-rows error (IsNoRows);
//   - a ":many" operation returns std::vector when an empty result is a present, empty list
//     ("[]" in JSON) and OptionalList (nullopt when empty, "null" in JSON) otherwise;
//   - an ":exec" operation reports no affected-row count: an update of a missing key succeeds;
//   - statement errors pass unchanged, in SQLite's words ("UNIQUE constraint failed: ...").
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "db/dbtx.hpp"
#include "db/queries_approvals.hpp"
#include "db/queries_audit.hpp"
#include "db/queries_caches.hpp"
#include "db/queries_integrity.hpp"
#include "db/queries_project_bindings.hpp"
#include "db/queries_projects.hpp"
#include "db/queries_registry.hpp"
#include "db/queries_security.hpp"
#include "db/queries_server_cards.hpp"
#include "db/queries_team.hpp"
#include "db/queries_usage.hpp"
#include "db/rows_policies.hpp"
#include "db/rows_rulesets.hpp"
#include "db/rows_secrets.hpp"
#include "db/rows_servers.hpp"
#include "db/typed.hpp"
#include "db/types.hpp"

namespace corvd::db {

class Queries : public AuditQueries,
                public ServerCardQueries,
                public ApprovalQueries,
                public IntegrityQueries,
                public SecurityStatsQueries,
                public CacheQueries,
                public UsageQueries,
                public RegistryQueries,
                public ProjectQueries,
                public TeamQueries {
 public:
  using Ctx = base::Context;
  template <typename T>
  using Result = base::Result<T>;
  using Status = base::Status;
  using sv = std::string_view;

  explicit Queries(DBTX& db)
      : AuditQueries(db),
        ServerCardQueries(db),
        ApprovalQueries(db),
        IntegrityQueries(db),
        SecurityStatsQueries(db),
        CacheQueries(db),
        UsageQueries(db),
        RegistryQueries(db),
        ProjectQueries(db),
        TeamQueries(db),
        db_(&db) {}

  // ---- settings (settings.sql) ----
  Result<std::string> GetSetting(const Ctx& ctx, sv key);
  Status SetSetting(const Ctx& ctx, sv key, sv value);

  // ---- servers and tools (servers.sql) ----
  Result<Server> GetServer(const Ctx& ctx, sv id);
  Result<Server> GetServerByName(const Ctx& ctx, sv name);
  Result<std::vector<Server>> ListServers(const Ctx& ctx);
  // INSERT OR IGNORE: a row with the same id or name stays unchanged.
  Status InsertServer(const Ctx& ctx, const InsertServerParams& p);
  Status DeleteServer(const Ctx& ctx, sv id);
  Status UpdateServerConnStatus(const Ctx& ctx, const UpdateServerConnStatusParams& p);
  Status UpdateServerArgsEnv(const Ctx& ctx, const UpdateServerArgsEnvParams& p);
  Status UpdateServerEnv(const Ctx& ctx, const NullString& env, sv id);
  Status UpdateServerHeaders(const Ctx& ctx, sv headers, sv id);
  Status UpdateServerOrigConfig(const Ctx& ctx, const UpdateServerOrigConfigParams& p);
  Status UpdateAccessMode(const Ctx& ctx, sv accessMode, sv id);
  Status UpdateRouteStatus(const Ctx& ctx, sv routeStatus, sv id);
  Status UpdateServerActivationStatus(const Ctx& ctx, sv activationStatus, sv id);
  Status UpdateServerAuthStatus(const Ctx& ctx, sv authStatus, sv id);
  Status UpdateServerProbeStatus(const Ctx& ctx, const UpdateServerProbeStatusParams& p);
  Status UpdateServerRegistryInfo(const Ctx& ctx, sv id, sv registryId, sv installedVersion);
  Result<OptionalList<ServerRegistryInfoRow>> ListServerRegistryInfo(const Ctx& ctx);
  Status UpdateServerConfigPath(const Ctx& ctx, sv id, sv client, sv configPath);
  Result<OptionalList<ListServersForClientsRow>> ListServersForClients(const Ctx& ctx);
  Result<OptionalList<ListUnprotectedStdioServersRow>> ListUnprotectedStdioServers(const Ctx& ctx);
  Result<OptionalList<ListShimmedServersRow>> ListShimmedServers(const Ctx& ctx);
  Status InsertTool(const Ctx& ctx, const InsertToolParams& p);
  Result<std::vector<Tool>> ListToolsByServer(const Ctx& ctx, sv serverId);
  Status DeleteToolsByServer(const Ctx& ctx, sv serverId);
  // Written by hand: ids of servers never seen and created more than 7 days ago. A failed
  // query gives an empty list; an unreadable row is skipped.
  std::vector<std::string> ListNeverConnectedServerIDs(const Ctx& ctx);

  // ---- server clients, client restart flags and config overrides (clients.sql) ----
  Status UpsertServerClient(const Ctx& ctx, sv serverId, sv client, sv configPath);
  Result<OptionalList<ServerClient>> ListServerClients(const Ctx& ctx, sv serverId);
  Result<OptionalList<ClientState>> ListClientStates(const Ctx& ctx);
  Status UpsertClientState(const Ctx& ctx, sv client, int64_t restartRequired);
  Status ClearClientRestartFlag(const Ctx& ctx, sv client);
  Status ClearAllRestartFlags(const Ctx& ctx);
  Result<OptionalList<ClientConfigOverride>> ListClientConfigOverrides(const Ctx& ctx);
  Status UpsertClientConfigOverride(const Ctx& ctx, sv client, sv configPath);

  // ---- secrets (secrets.sql) ----
  // Files the secret under the first vault of type "default" (none when there is none).
  Status InsertSecret(const Ctx& ctx, sv id, sv name, const Bytes& ciphertext, const Bytes& nonce);
  Result<Secret> GetSecretByName(const Ctx& ctx, sv name);
  Result<OptionalList<ListSecretsRow>> ListSecrets(const Ctx& ctx);
  Status UpdateSecret(const Ctx& ctx, const Bytes& ciphertext, const Bytes& nonce, sv name);
  // 1 when a secret of that name exists, else 0.
  Result<int64_t> SecretExists(const Ctx& ctx, sv name);
  Status DeleteSecret(const Ctx& ctx, sv name);
  Status MoveSecretToVault(const Ctx& ctx, sv vaultId, sv secretId);

  // ---- vaults (vaults.sql) ----
  // Makes sure of the default vault "vault_default"; run before the first secret or token is
  // stored in a process that stores them.
  Status EnsureDefaultVault(const Ctx& ctx);
  Status InsertVault(const Ctx& ctx, sv id, sv name, sv type, sv source, sv description, const NullString& orgId);
  Result<Vault> GetVault(const Ctx& ctx, sv id);
  Result<OptionalList<VaultWithCounts>> ListVaultsWithCounts(const Ctx& ctx);
  Status UpdateVault(const Ctx& ctx, sv id, sv name, sv description);
  Status DeleteVault(const Ctx& ctx, sv id);
  Result<OptionalList<VaultSecretRow>> ListSecretsByVault(const Ctx& ctx, sv vaultId);
  Result<OptionalList<VaultOAuthRow>> ListOAuthTokensByVault(const Ctx& ctx, sv vaultId);
  Result<int64_t> CountSecretsInVault(const Ctx& ctx, sv vaultId);
  Result<int64_t> CountOAuthTokensInVault(const Ctx& ctx, sv vaultId);
  Status MoveOAuthTokenToVault(const Ctx& ctx, sv vaultId, sv serverId);

  // ---- OAuth tokens (oauth_tokens.sql) ----
  Result<OauthToken> GetOAuthTokenByServerAndRuleset(const Ctx& ctx, sv serverId, sv rulesetId);
  // The token of that server name that belongs to no ruleset.
  Result<OauthToken> GetOAuthTokenByServerName(const Ctx& ctx, sv serverName);
  Status InsertOAuthToken(const Ctx& ctx, const InsertOAuthTokenParams& p);
  Status UpdateOAuthToken(const Ctx& ctx, const UpdateOAuthTokenParams& p);
  Result<std::vector<ListOAuthTokensRow>> ListOAuthTokens(const Ctx& ctx);
  Status DeleteOAuthToken(const Ctx& ctx, sv serverId, sv rulesetId);
  Status DeleteOAuthTokensByServer(const Ctx& ctx, sv serverId);
  // Written by hand: the number of stored tokens.
  Result<int64_t> CountOAuthTokens(const Ctx& ctx);

  // ---- native-tool filters (native_tool_filters.sql) ----
  Result<OptionalList<std::string>> ListCommandFilters(const Ctx& ctx, sv rulesetId);
  Status AddCommandFilter(const Ctx& ctx, sv id, sv rulesetId, sv command);
  Status DeleteCommandFilter(const Ctx& ctx, sv rulesetId, sv command);
  Result<OptionalList<NativePathFilter>> ListPathFilters(const Ctx& ctx, sv rulesetId);
  Status AddPathFilter(const Ctx& ctx, sv id, sv rulesetId, sv path);
  Status DeletePathFilter(const Ctx& ctx, sv id);

  // ---- rulesets, server access modes, tool modes, client defaults (rulesets.sql) ----
  Result<Ruleset> GetRuleset(const Ctx& ctx, sv id);
  Result<Ruleset> GetRulesetByName(const Ctx& ctx, sv name);
  Result<Ruleset> GetDefaultRuleset(const Ctx& ctx);
  Result<std::vector<Ruleset>> ListRulesets(const Ctx& ctx);
  Result<Ruleset> InsertRuleset(const Ctx& ctx, sv id, sv name);
  Status UpdateRulesetName(const Ctx& ctx, sv name, sv id);
  // Leaves the default ruleset in place.
  Status DeleteRuleset(const Ctx& ctx, sv id);
  Result<std::vector<RulesetServerMode>> ListRulesetServerModes(const Ctx& ctx);
  Result<std::vector<ListProfileServerModesByProfileRow>> ListRulesetServerModesByRuleset(const Ctx& ctx, sv rulesetId);
  Status UpsertRulesetServerMode(const Ctx& ctx, sv id, sv rulesetId, sv serverId, sv accessMode);
  Status DeleteRulesetServerMode(const Ctx& ctx, sv rulesetId, sv serverId);
  Result<std::vector<ListServerAccessModesRow>> ListServerAccessModes(const Ctx& ctx);
  Result<OptionalList<ListProjectRulesetServersRow>> ListServersByRuleset(const Ctx& ctx, sv rulesetId);
  Result<OptionalList<ListRulesetServersRow>> ListRulesetServers(const Ctx& ctx);
  Result<std::vector<RulesetToolOverride>> ListAllToolOverrides(const Ctx& ctx);
  Result<std::vector<RulesetToolOverride>> ListToolOverridesByRuleset(const Ctx& ctx, sv rulesetId);
  Status UpsertToolOverride(const Ctx& ctx, sv id, sv rulesetId, sv serverId, sv toolName, sv mode);
  Status DeleteToolOverride(const Ctx& ctx, sv rulesetId, sv serverId, sv toolName);
  Status DeleteServerToolOverrides(const Ctx& ctx, sv rulesetId, sv serverId);
  Status CloneRulesetToolOverrides(const Ctx& ctx, sv targetRulesetId, sv sourceRulesetId);
  Result<ClientDefaultRuleset> GetClientDefaultRuleset(const Ctx& ctx, sv client);
  Result<std::vector<ClientDefaultRuleset>> ListClientDefaultRulesets(const Ctx& ctx);
  Status UpsertClientDefaultRuleset(const Ctx& ctx, sv client, sv rulesetId);
  Status DeleteClientDefaultRuleset(const Ctx& ctx, sv client);

  // ---- token optimizer policies (written by hand, no statement headers) ----
  Result<OptionalList<TokenOptimizerPolicyRow>> ListTokenOptimizerPolicies(const Ctx& ctx);
  Result<TokenOptimizerPolicyRow> GetTokenOptimizerPolicyForRuleset(const Ctx& ctx, sv rulesetId);
  // Always stores is_builtin 0.
  Result<TokenOptimizerPolicyRow> InsertTokenOptimizerPolicy(const Ctx& ctx, const InsertTokenOptimizerPolicyParams& p);
  // Leaves built-in policies unchanged.
  Status UpdateTokenOptimizerPolicy(const Ctx& ctx, const UpdateTokenOptimizerPolicyParams& p);

  // ---- credential bindings (credential_bindings.sql) ----
  Status InsertCredentialBinding(const Ctx& ctx, sv id, sv serverId, const NullString& rulesetId, sv envVar,
                                 sv secretRef);
  Result<CredentialBindingRow> GetCredentialBinding(const Ctx& ctx, sv id);
  Result<OptionalList<CredentialBindingRow>> ListCredentialBindingsByServer(const Ctx& ctx, sv serverId);
  // The ruleset's own bindings first, then those for every ruleset.
  Result<OptionalList<CredentialBindingRow>> ListBindingsForResolution(const Ctx& ctx, sv serverId,
                                                                       const NullString& rulesetId);
  Result<int64_t> CountBindingsForServer(const Ctx& ctx, sv serverId);
  Status UpdateCredentialBinding(const Ctx& ctx, sv secretRef, sv id);
  Status DeleteCredentialBinding(const Ctx& ctx, sv id);

 private:
  DBTX* db_;
};

inline Queries New(DBTX& db) {
  return Queries(db);
}

// Written by hand, over a pool: the routing mode and organisation of a server. Without a row,
// "standard" and the empty text; on any other failure the error (callers then use the same
// defaults).
base::Result<ServerRouting> GetServerRoutingMode(const base::Context& ctx, DBTX& pool, std::string_view serverId);

// Reads the 19 columns of a token optimizer policy from a cursor's current row or a single row.
template <typename Scanner>
base::Status scanTokenOptimizerPolicyRow(Scanner& s, TokenOptimizerPolicyRow& r) {
  return s.Scan(r.id, r.name, r.is_builtin, r.schema_cache_enabled, r.schema_cache_ttl_seconds, r.lazy_loading_enabled,
                r.lazy_tool_threshold, r.session_dedup_enabled, r.budget_enabled, r.budget_tokens, r.null_strip_enabled,
                r.null_strip_threshold_tokens, r.desc_limit_enabled, r.desc_limit_chars, r.result_cache_enabled,
                r.result_cache_ttl_seconds, r.toon_enabled, r.created_at, r.updated_at);
}

}  // namespace corvd::db
