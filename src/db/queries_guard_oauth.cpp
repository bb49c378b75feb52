/*
 * Holds the storage side of the guard's OAuth flow: registered clients, auth codes, refresh
 * tokens, the ruleset of each identity, the rules over identities and the OIDC providers. Data
 * enters through the insert methods and comes back as rows or strings; methods that take a time
 * get it from the caller as text, so it must be written in the same format as the stored expiry
 * times. Most of the work is in the named statements, and the two clean-up methods run a pair of
 * them in sequence.
 */
#include "db/queries_guard_oauth.hpp"

#include "db/statements.hpp"
#include "db/typed.hpp"

namespace corvd::db {

using Q = GuardOAuthQueries;

base::Status Q::InsertClient(const Ctx& ctx, sv clientId, sv name, sv redirectURIsJSON) {
  return typed::Exec(*db_, ctx, Sql("InsertGuardOAuthClient"), clientId, name, redirectURIsJSON);
}

// Returns the stored text as it is; parsing the JSON list is left to the caller.
base::Result<std::string> Q::GetClientRedirectURIs(const Ctx& ctx, sv clientId) {
  return typed::One<std::string>(*db_, ctx, Sql("GetGuardOAuthClientRedirectURIs"), clientId);
}

base::Result<std::string> Q::GetClientName(const Ctx& ctx, sv clientId) {
  return typed::One<std::string>(*db_, ctx, Sql("GetGuardOAuthClientName"), clientId);
}

base::Status Q::InsertAuthCode(const Ctx& ctx, sv code, sv clientId, sv redirectURI, sv challenge, sv subject, sv email,
                               const NullString& details, sv expiresAt, sv idpIss, sv rulesetId) {
  return typed::Exec(*db_, ctx, Sql("InsertGuardAuthCode"), code, clientId, redirectURI, challenge, subject, email,
                     details, expiresAt, idpIss, rulesetId);
}

// Needs the code and the current time only. The client, redirect URI and challenge are not
// arguments, so comparing them with the request is up to the caller.
base::Result<GuardAuthCodeRow> Q::RedeemAuthCode(const Ctx& ctx, sv code, sv now) {
  return typed::One<GuardAuthCodeRow>(*db_, ctx, Sql("RedeemGuardAuthCode"), code, now);
}

base::Status Q::InsertRefreshToken(const Ctx& ctx, sv tokenHash, sv clientId, sv subject, sv email, sv expiresAt,
                                   sv idpIss, sv rulesetId) {
  return typed::Exec(*db_, ctx, Sql("InsertGuardRefreshToken"), tokenHash, clientId, subject, email, expiresAt, idpIss,
                     rulesetId);
}

// Takes the client id along with the hash, unlike GetRefreshTokenClient, which finds the client
// from the hash and the time.
base::Result<GuardRefreshTokenRow> Q::RetireRefreshToken(const Ctx& ctx, sv tokenHash, sv clientId, sv now) {
  return typed::One<GuardRefreshTokenRow>(*db_, ctx, Sql("RetireGuardRefreshToken"), tokenHash, clientId, now);
}

base::Result<std::string> Q::GetRefreshTokenClient(const Ctx& ctx, sv tokenHash, sv now) {
  return typed::One<std::string>(*db_, ctx, Sql("GetGuardRefreshTokenClient"), tokenHash, now);
}

// Codes go first, then refresh tokens. An error in the first statement returns at once and leaves
// the tokens for a later call; an error in the second does not undo the first here.
base::Status Q::DeleteExpired(const Ctx& ctx, sv now) {
  if (auto st = typed::Exec(*db_, ctx, Sql("DeleteExpiredGuardAuthCodes"), now); !st) return st;
  return typed::Exec(*db_, ctx, Sql("DeleteExpiredGuardRefreshTokens"), now);
}

// Stops at the first error in the same way, but takes no time from the caller.
base::Status Q::DeleteStale(const Ctx& ctx) {
  if (auto st = typed::Exec(*db_, ctx, Sql("DeleteUnusedGuardClients")); !st) return st;
  return typed::Exec(*db_, ctx, Sql("DeleteOldGuardAccessRequests"));
}

base::Status Q::ProvisionIdentity(const Ctx& ctx, sv clientId, sv sub, sv iss, sv rulesetId) {
  return typed::Exec(*db_, ctx, Sql("ProvisionGuardIdentity"), clientId, sub, iss, rulesetId);
}

// An identity is the pair of sub and iss, since in OpenID Connect a subject is unique only within
// its issuer.
base::Result<std::string> Q::GetIdentityRuleset(const Ctx& ctx, sv sub, sv iss) {
  return typed::One<std::string>(*db_, ctx, Sql("GetGuardIdentityRuleset"), sub, iss);
}

// The ruleset comes first here, while ProvisionIdentity takes it last.
base::Status Q::SetIdentityRuleset(const Ctx& ctx, sv rulesetId, sv sub, sv iss) {
  return typed::Exec(*db_, ctx, Sql("SetGuardIdentityRuleset"), rulesetId, sub, iss);
}

// One reads the two columns into a tuple, which is then copied into a pair in the same order; a
// read error is passed on before the tuple is touched.
base::Result<std::pair<std::string, std::string>> Q::GetAccessRequester(const Ctx& ctx, sv requestId) {
  auto row = typed::One<std::tuple<std::string, std::string>>(*db_, ctx, Sql("GetGuardAccessRequester"), requestId);
  if (!row) return std::unexpected(row.error());
  return std::pair{std::get<0>(*row), std::get<1>(*row)};
}

base::Result<std::vector<GuardIdentityRuleRow>> Q::ListEnabledIdentityRules(const Ctx& ctx) {
  return typed::Many<GuardIdentityRuleRow>(*db_, ctx, Sql("ListEnabledGuardIdentityRules"));
}

base::Result<std::vector<GuardIdentityRuleRow>> Q::ListIdentityRules(const Ctx& ctx) {
  return typed::Many<GuardIdentityRuleRow>(*db_, ctx, Sql("ListGuardIdentityRules"));
}

base::Result<GuardIdentityRuleRow> Q::GetIdentityRule(const Ctx& ctx, sv id) {
  return typed::One<GuardIdentityRuleRow>(*db_, ctx, Sql("GetGuardIdentityRuleRow"), id);
}

base::Status Q::InsertIdentityRule(const Ctx& ctx, const GuardIdentityRuleRow& r) {
  return typed::Exec(*db_, ctx, Sql("InsertGuardIdentityRuleRow"), r.id, r.claim_key, r.op, r.value, r.ruleset_id,
                     r.priority, r.enabled);
}

// The id moves to the end, after the new values, while the insert passes it first. This also reads
// a string back from the statement, where the insert reports only a status.
base::Result<std::string> Q::UpdateIdentityRule(const Ctx& ctx, const GuardIdentityRuleRow& r) {
  return typed::One<std::string>(*db_, ctx, Sql("UpdateGuardIdentityRuleRow"), r.claim_key, r.op, r.value, r.ruleset_id,
                                 r.priority, r.enabled, r.id);
}

base::Result<std::string> Q::DeleteIdentityRule(const Ctx& ctx, sv id) {
  return typed::One<std::string>(*db_, ctx, Sql("DeleteGuardIdentityRuleRow"), id);
}

base::Result<std::vector<GuardOIDCProviderRow>> Q::ListOIDCProviders(const Ctx& ctx) {
  return typed::Many<GuardOIDCProviderRow>(*db_, ctx, Sql("ListGuardOIDCProviders"));
}

base::Result<GuardOIDCProviderRow> Q::GetOIDCProvider(const Ctx& ctx, sv id) {
  return typed::One<GuardOIDCProviderRow>(*db_, ctx, Sql("GetGuardOIDCProvider"), id);
}

// r.enabled is not passed on, so a value the caller sets there has no effect on the insert;
// UpdateOIDCProvider does pass it.
base::Status Q::InsertOIDCProvider(const Ctx& ctx, const GuardOIDCProviderRow& r) {
  return typed::Exec(*db_, ctx, Sql("InsertGuardOIDCProvider"), r.id, r.provider_type, r.issuer_url, r.client_id,
                     r.client_secret_ref, r.scopes);
}

// r.provider_type is not passed, so changing it in the row has no effect here. The id goes last,
// as in UpdateIdentityRule.
base::Status Q::UpdateOIDCProvider(const Ctx& ctx, const GuardOIDCProviderRow& r) {
  return typed::Exec(*db_, ctx, Sql("UpdateGuardOIDCProvider"), r.issuer_url, r.client_id, r.client_secret_ref,
                     r.scopes, r.enabled, r.id);
}

base::Result<std::string> Q::DeleteOIDCProvider(const Ctx& ctx, sv id) {
  return typed::One<std::string>(*db_, ctx, Sql("DeleteGuardOIDCProvider"), id);
}

}  // namespace corvd::db
