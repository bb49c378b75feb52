/*
 * Value structs for reading and writing stored credentials. Full rows carry encrypted bytes with
 * their nonces, while the listing rows leave these out, so a list can be built without loading
 * them. The row types are registered with Boost.Describe; the two parameter records are not. An
 * absent refresh token is empty bytes when read but nullopt when written.
 */
#pragma once
// Row and parameter types of the credential tables: named secrets, vaults and OAuth tokens.
// No row type carries vault_id. Byte members travel in JSON as base64.
#include <boost/describe.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "db/types.hpp"

namespace corvd::db {

struct Vault {
  std::string id;
  std::string name;
  std::string type;
  std::string source;
  std::string description;
  NullString org_id;
  std::string created_at;
  std::string updated_at;
};
BOOST_DESCRIBE_STRUCT(Vault, (), (id, name, type, source, description, org_id, created_at, updated_at))

struct VaultWithCounts {
  // The members of Vault are repeated instead of inherited, so a change to Vault has to be made
  // here and in both macro lists.
  std::string id;
  std::string name;
  std::string type;
  std::string source;
  std::string description;
  NullString org_id;
  std::string created_at;
  std::string updated_at;
  int64_t secret_count = 0;
  int64_t oauth_count = 0;
};
BOOST_DESCRIBE_STRUCT(VaultWithCounts, (),
                      (id, name, type, source, description, org_id, created_at, updated_at, secret_count, oauth_count))

struct Secret {
  std::string id;
  std::string name;
  Bytes ciphertext;
  // The nonce belongs to this one ciphertext; replacing either without the other makes the secret
  // undecryptable.
  Bytes nonce;
  std::string created_at;
  std::string updated_at;
};
BOOST_DESCRIBE_STRUCT(Secret, (), (id, name, ciphertext, nonce, created_at, updated_at))

struct ListSecretsRow {
  std::string id;
  std::string name;
  std::string created_at;
  std::string updated_at;
};
BOOST_DESCRIBE_STRUCT(ListSecretsRow, (), (id, name, created_at, updated_at))

struct VaultSecretRow {
  // Same members as ListSecretsRow, yet a distinct type: neither converts to the other.
  std::string id;
  std::string name;
  std::string created_at;
  std::string updated_at;
};
BOOST_DESCRIBE_STRUCT(VaultSecretRow, (), (id, name, created_at, updated_at))

struct OauthToken {
  std::string id;
  std::string server_id;
  std::string ruleset_id;
  std::string server_name;
  std::string issuer;
  std::string scope;
  std::string token_type;
  std::string client_id;
  std::string token_endpoint;
  std::string auth_endpoint;
  // Access and refresh token are encrypted separately, each with its own nonce.
  Bytes access_ciphertext;
  Bytes access_nonce;
  Bytes refresh_ciphertext;  // no bytes when the token has no refresh token
  Bytes refresh_nonce;
  NullString expires_at;
  std::string created_at;
  std::string updated_at;
};
BOOST_DESCRIBE_STRUCT(OauthToken, (),
                      (id, server_id, ruleset_id, server_name, issuer, scope, token_type, client_id, token_endpoint,
                       auth_endpoint, access_ciphertext, access_nonce, refresh_ciphertext, refresh_nonce, expires_at,
                       created_at, updated_at))

struct ListOAuthTokensRow {
  // OauthToken without token_type and the four byte members.
  std::string id;
  std::string server_id;
  std::string ruleset_id;
  std::string server_name;
  std::string issuer;
  std::string scope;
  std::string client_id;
  std::string token_endpoint;
  std::string auth_endpoint;
  NullString expires_at;
  std::string created_at;
  std::string updated_at;
};
BOOST_DESCRIBE_STRUCT(ListOAuthTokensRow, (),
                      (id, server_id, ruleset_id, server_name, issuer, scope, client_id, token_endpoint, auth_endpoint,
                       expires_at, created_at, updated_at))

struct VaultOAuthRow {
  std::string id;
  std::string server_id;
  std::string server_name;
  // Nullable here, while OauthToken and ListOAuthTokensRow hold plain text.
  NullString ruleset_id;
  NullString expires_at;
  std::string auth_endpoint;
};
BOOST_DESCRIBE_STRUCT(VaultOAuthRow, (), (id, server_id, server_name, ruleset_id, expires_at, auth_endpoint))

struct InsertOAuthTokenParams {
  std::string id;
  std::string server_id;
  std::string ruleset_id;
  std::string server_name;
  std::string issuer;
  std::string scope;
  std::string token_type;
  std::string client_id;
  std::string token_endpoint;
  std::string auth_endpoint;
  Bytes access_ciphertext;
  Bytes access_nonce;
  // Copying the empty bytes of an OauthToken gives an engaged optional, not nullopt, so a caller
  // must turn empty into nullopt to store NULL. Set the nonce the same way.
  std::optional<Bytes> refresh_ciphertext;  // nullopt stores NULL
  std::optional<Bytes> refresh_nonce;
  NullString expires_at;
};

// Has no id: server_id and ruleset_id, placed last, name the token. Positional initialization
// therefore starts with client_id, unlike the insert record.
struct UpdateOAuthTokenParams {
  std::string client_id;
  std::string token_endpoint;
  std::string auth_endpoint;
  Bytes access_ciphertext;
  Bytes access_nonce;
  // A default-constructed record holds nullopt, so a caller renewing only the access token must
  // pass the existing refresh ciphertext and nonce again to keep them.
  std::optional<Bytes> refresh_ciphertext;  // nullopt clears the stored refresh token
  std::optional<Bytes> refresh_nonce;
  NullString expires_at;
  std::string server_id;
  std::string ruleset_id;
};

}  // namespace corvd::db
