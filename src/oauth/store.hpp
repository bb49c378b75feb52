#pragma once
// OAuthStore: the OAuth tokens of upstream servers in the oauth_tokens table, one row per
// server and ruleset (the empty ruleset id stands for the whole server). Both tokens are sealed
// through the vault under the item names "quillmere-secret-<row id>-access" and "-refresh".
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "db/dbtx.hpp"
#include "oauth/token.hpp"
#include "secrets/secret.hpp"

namespace corvd::oauth {

// A stored token without its secrets.
struct TokenMeta {
  std::string ID;
  std::string ServerID;
  std::string RulesetID;
  std::string ServerName;
  std::string Issuer;
  std::string Scope;
  std::string ClientID;
  std::string TokenEndpoint;
  std::string AuthEndpoint;
  std::string ExpiresAt;  // empty when the token has no expiry
  std::string CreatedAt;
  std::string UpdatedAt;
};

// The stored facts that travel with every save of one key's token.
struct TokenRecord {
  std::string serverID;
  std::string serverName;
  std::string rulesetID;
  std::string issuer;
  std::string scope;
  std::string clientID;
  std::string tokenEndpoint;
  std::string authEndpoint;
};

class OAuthStore {
 public:
  // Every statement runs on db (the write pool); vault seals the tokens.
  OAuthStore(db::DBTX& db, const secrets::Vault& vault) : db_(&db), vault_(&vault) {}

  // Inserts the key's row or replaces its tokens, expiry, client id and endpoints (server name,
  // issuer, scope and token type stay those of the first save).
  base::Status Save(const base::Context& ctx, const TokenRecord& rec, const Token& token);
  base::Result<std::pair<Token, TokenMeta>> Load(const base::Context& ctx, std::string_view serverID,
                                                 std::string_view rulesetID);
  base::Status Delete(const base::Context& ctx, std::string_view serverID, std::string_view rulesetID);
  base::Status DeleteByServer(const base::Context& ctx, std::string_view serverID);
  // Ordered by server name, then ruleset id.
  base::Result<std::vector<TokenMeta>> List(const base::Context& ctx);

 private:
  db::DBTX* db_;
  const secrets::Vault* vault_;
};

}  // namespace corvd::oauth
