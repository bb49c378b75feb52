#pragma once
// OAuth tokens of upstream servers, sealed values only (queries/oauth_tokens.sql).
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "db/dbtx.hpp"
#include "db/rows_secrets.hpp"
#include "db/typed.hpp"
#include "db/types.hpp"

namespace corvd::db {

class OAuthTokenQueries {
 public:
  using Ctx = base::Context;
  template <typename T>
  using Result = base::Result<T>;
  using Status = base::Status;
  using sv = std::string_view;

  explicit OAuthTokenQueries(DBTX& db) : db_(&db) {}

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

 private:
  DBTX* db_;
};

}  // namespace corvd::db
