#pragma once
// Queries: every statement family in one class. It is going away: each caller is moving to the
// family classes it uses (queries_<family>.hpp), so that a file includes only those. Do not
// add methods here; add them to their family.
//
// Conventions of every family's operations:
//   - the caller's context comes first, then the statement's arguments in placeholder order
//     (or one parameter record where the statement has many);
//   - a ":one" operation returns the row, or the store's no-rows error (IsNoRows);
//   - a ":many" operation returns std::vector when an empty result is a present, empty list
//     ("[]" in JSON) and OptionalList (nullopt when empty, "null" in JSON) otherwise;
//   - an ":exec" operation reports no affected-row count: an update of a missing key succeeds;
//   - statement errors pass unchanged, in SQLite's words ("UNIQUE constraint failed: ...").
#include "db/dbtx.hpp"
#include "db/queries_approvals.hpp"
#include "db/queries_audit.hpp"
#include "db/queries_caches.hpp"
#include "db/queries_clients.hpp"
#include "db/queries_credential_bindings.hpp"
#include "db/queries_integrity.hpp"
#include "db/queries_native_tool_filters.hpp"
#include "db/queries_oauth_tokens.hpp"
#include "db/queries_project_bindings.hpp"
#include "db/queries_projects.hpp"
#include "db/queries_registry.hpp"
#include "db/queries_rulesets.hpp"
#include "db/queries_secrets.hpp"
#include "db/queries_security.hpp"
#include "db/queries_server_cards.hpp"
#include "db/queries_servers.hpp"
#include "db/queries_settings.hpp"
#include "db/queries_team.hpp"
#include "db/queries_token_optimizer_policies.hpp"
#include "db/queries_usage.hpp"
#include "db/queries_vaults.hpp"

namespace corvd::db {

class Queries : public SettingsQueries,
                public ServerQueries,
                public ClientQueries,
                public SecretQueries,
                public VaultQueries,
                public OAuthTokenQueries,
                public NativeToolFilterQueries,
                public RulesetQueries,
                public TokenOptimizerPolicyQueries,
                public CredentialBindingQueries,
                public AuditQueries,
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
  explicit Queries(DBTX& db)
      : SettingsQueries(db),
        ServerQueries(db),
        ClientQueries(db),
        SecretQueries(db),
        VaultQueries(db),
        OAuthTokenQueries(db),
        NativeToolFilterQueries(db),
        RulesetQueries(db),
        TokenOptimizerPolicyQueries(db),
        CredentialBindingQueries(db),
        AuditQueries(db),
        ServerCardQueries(db),
        ApprovalQueries(db),
        IntegrityQueries(db),
        SecurityStatsQueries(db),
        CacheQueries(db),
        UsageQueries(db),
        RegistryQueries(db),
        ProjectQueries(db),
        TeamQueries(db) {}
};

inline Queries New(DBTX& db) {
  return Queries(db);
}

}  // namespace corvd::db
