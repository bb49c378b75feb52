#include "db/queries.hpp"
#include "db/statements.hpp"

namespace corvd::db {

using typed::Exec;
using typed::Many;
using typed::One;

base::Result<OauthToken> Queries::GetOAuthTokenByServerAndRuleset(const Ctx& ctx, sv serverId, sv rulesetId) {
  return One<OauthToken>(*db_, ctx, Sql("GetOAuthTokenByServerAndRuleset"), serverId, rulesetId);
}

base::Result<OauthToken> Queries::GetOAuthTokenByServerName(const Ctx& ctx, sv serverName) {
  return One<OauthToken>(*db_, ctx, Sql("GetOAuthTokenByServerName"), serverName);
}

base::Status Queries::InsertOAuthToken(const Ctx& ctx, const InsertOAuthTokenParams& p) {
  return Exec(*db_, ctx, Sql("InsertOAuthToken"), p.id, p.server_id, p.ruleset_id, p.server_name, p.issuer, p.scope,
              p.token_type, p.client_id, p.token_endpoint, p.auth_endpoint, p.access_ciphertext, p.access_nonce,
              p.refresh_ciphertext, p.refresh_nonce, p.expires_at);
}

base::Status Queries::UpdateOAuthToken(const Ctx& ctx, const UpdateOAuthTokenParams& p) {
  return Exec(*db_, ctx, Sql("UpdateOAuthToken"), p.client_id, p.token_endpoint, p.auth_endpoint, p.access_ciphertext,
              p.access_nonce, p.refresh_ciphertext, p.refresh_nonce, p.expires_at, p.server_id, p.ruleset_id);
}

base::Result<std::vector<ListOAuthTokensRow>> Queries::ListOAuthTokens(const Ctx& ctx) {
  return Many<ListOAuthTokensRow>(*db_, ctx, Sql("ListOAuthTokens"));
}

base::Status Queries::DeleteOAuthToken(const Ctx& ctx, sv serverId, sv rulesetId) {
  return Exec(*db_, ctx, Sql("DeleteOAuthToken"), serverId, rulesetId);
}

base::Status Queries::DeleteOAuthTokensByServer(const Ctx& ctx, sv serverId) {
  return Exec(*db_, ctx, Sql("DeleteOAuthTokensByServer"), serverId);
}

base::Result<int64_t> Queries::CountOAuthTokens(const Ctx& ctx) {
  // Written by hand, without a statement header.
  return One<int64_t>(*db_, ctx, "SELECT COUNT(*) FROM oauth_tokens");
}

}  // namespace corvd::db
