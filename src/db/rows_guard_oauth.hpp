/*
 * Plain value structs without behaviour, each registered with Boost.Describe right after its
 * definition, so generic code can walk its members by name. The code row and the refresh-token row
 * both carry subject, email, idp_iss and ruleset_id. A member added to a struct but left out of
 * its macro list still compiles, yet reflection does not see it.
 */
#pragma once
// Rows of the guard's sign-in server: codes, refresh tokens, identity rules and sign-in
// providers (queries/guard_oauth.sql).
#include <boost/describe.hpp>
#include <cstdint>
#include <string>

#include "db/types.hpp"

namespace corvd::db {

struct GuardAuthCodeRow {
  std::string client_id;
  std::string redirect_uri;
  std::string code_challenge;
  std::string subject;
  std::string email;
  NullString authorization_details;
  std::string idp_iss;
  std::string ruleset_id;
};
BOOST_DESCRIBE_STRUCT(GuardAuthCodeRow, (),
                      (client_id, redirect_uri, code_challenge, subject, email, authorization_details, idp_iss,
                       ruleset_id))

struct GuardRefreshTokenRow {
  std::string client_id;
  std::string subject;
  std::string email;
  std::string idp_iss;
  std::string ruleset_id;
};
BOOST_DESCRIBE_STRUCT(GuardRefreshTokenRow, (), (client_id, subject, email, idp_iss, ruleset_id))

struct GuardIdentityRuleRow {
  std::string id;
  std::string claim_key;
  // operator is a C++ keyword and cannot name a member, so reflection reports this one as op.
  std::string op;  // the column "operator"
  std::string value;
  std::string ruleset_id;
  // A default-constructed rule starts enabled at priority 100.
  int64_t priority = 100;
  int64_t enabled = 1;
  std::string created_at;
};
BOOST_DESCRIBE_STRUCT(GuardIdentityRuleRow, (), (id, claim_key, op, value, ruleset_id, priority, enabled, created_at))

struct GuardOIDCProviderRow {
  std::string id;
  std::string provider_type;
  std::string issuer_url;
  std::string client_id;
  std::string client_secret_ref;
  std::string scopes;
  int64_t enabled = 1;
  std::string created_at;
};
BOOST_DESCRIBE_STRUCT(GuardOIDCProviderRow, (),
                      (id, provider_type, issuer_url, client_id, client_secret_ref, scopes, enabled, created_at))

}  // namespace corvd::db
