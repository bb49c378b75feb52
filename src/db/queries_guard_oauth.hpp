#pragma once
// The guard's sign-in server: registered clients, codes, refresh tokens, provisioned
// identities, identity rules and sign-in providers (queries/guard_oauth.sql). Times are UTC
// texts of the form 2006-01-02T15:04:05Z, which compare as points in time.
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "db/dbtx.hpp"
#include "db/rows_guard_oauth.hpp"

namespace corvd::db {

class GuardOAuthQueries {
 public:
  explicit GuardOAuthQueries(DBTX& db) : db_(&db) {}
  using Ctx = base::Context;
  using sv = std::string_view;

  base::Status InsertClient(const Ctx& ctx, sv clientId, sv name, sv redirectURIsJSON);
  base::Result<std::string> GetClientRedirectURIs(const Ctx& ctx, sv clientId);
  base::Result<std::string> GetClientName(const Ctx& ctx, sv clientId);

  base::Status InsertAuthCode(const Ctx& ctx, sv code, sv clientId, sv redirectURI, sv challenge, sv subject, sv email,
                              const NullString& details, sv expiresAt, sv idpIss, sv rulesetId);
  // Takes the code out when it is unused and unexpired at now; the no-rows error otherwise.
  base::Result<GuardAuthCodeRow> RedeemAuthCode(const Ctx& ctx, sv code, sv now);
  base::Status InsertRefreshToken(const Ctx& ctx, sv tokenHash, sv clientId, sv subject, sv email, sv expiresAt,
                                  sv idpIss, sv rulesetId);
  // Takes the token out when it belongs to the client and is unexpired; the no-rows error otherwise.
  base::Result<GuardRefreshTokenRow> RetireRefreshToken(const Ctx& ctx, sv tokenHash, sv clientId, sv now);
  base::Result<std::string> GetRefreshTokenClient(const Ctx& ctx, sv tokenHash, sv now);
  base::Status DeleteExpired(const Ctx& ctx, sv now);
  // Registrations a day old that hold no code and no refresh token, and access requests older
  // than 30 days: rows anyone may create, so they do not stay for ever.
  base::Status DeleteStale(const Ctx& ctx);

  // One row per (sub, iss): an existing row keeps its ruleset unless it has none.
  base::Status ProvisionIdentity(const Ctx& ctx, sv clientId, sv sub, sv iss, sv rulesetId);
  base::Result<std::string> GetIdentityRuleset(const Ctx& ctx, sv sub, sv iss);
  base::Status SetIdentityRuleset(const Ctx& ctx, sv rulesetId, sv sub, sv iss);
  // The (sub, iss) of an access request's requester.
  base::Result<std::pair<std::string, std::string>> GetAccessRequester(const Ctx& ctx, sv requestId);

  base::Result<std::vector<GuardIdentityRuleRow>> ListEnabledIdentityRules(const Ctx& ctx);
  base::Result<std::vector<GuardIdentityRuleRow>> ListIdentityRules(const Ctx& ctx);
  base::Result<GuardIdentityRuleRow> GetIdentityRule(const Ctx& ctx, sv id);
  base::Status InsertIdentityRule(const Ctx& ctx, const GuardIdentityRuleRow& r);
  // The no-rows error when no rule has that id.
  base::Result<std::string> UpdateIdentityRule(const Ctx& ctx, const GuardIdentityRuleRow& r);
  base::Result<std::string> DeleteIdentityRule(const Ctx& ctx, sv id);

  base::Result<std::vector<GuardOIDCProviderRow>> ListOIDCProviders(const Ctx& ctx);
  base::Result<GuardOIDCProviderRow> GetOIDCProvider(const Ctx& ctx, sv id);
  base::Status InsertOIDCProvider(const Ctx& ctx, const GuardOIDCProviderRow& r);
  base::Status UpdateOIDCProvider(const Ctx& ctx, const GuardOIDCProviderRow& r);
  // The deleted row's secret reference; the no-rows error when none matched.
  base::Result<std::string> DeleteOIDCProvider(const Ctx& ctx, sv id);

 private:
  DBTX* db_;
};

}  // namespace corvd::db
