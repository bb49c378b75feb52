// The tables that the guard, exec sessions, the LLM proxy and folder groups write with their own
// statements: defaults, CHECK lists, the partial unique index and the cascades.
#include <gtest/gtest.h>

#include "db/test_store.hpp"

namespace corvd::db {
namespace {

// These tests send SQL straight to the tables, so what they check is the schema itself: defaults,
// constraints and cascades. Exec runs the statements a test builds on, and Try those whose outcome
// is under test.
class GuardTablesTest : public corvd::testing::StoreTest {
 protected:
  // Drops the result and passes a failure on unchanged, so that a test can compare SQLite's own
  // message.
  base::Status Try(std::string_view sql) {
    auto r = db_->Write().ExecContext(ctx_, sql);
    if (!r) return std::unexpected(r.error());
    return {};
  }
};

// c1 and c2 give no identity and may coexist. c4 shares its sub with c3 but has another iss, so
// the pair differs; c5 repeats both values of c3 and is refused.
TEST_F(GuardTablesTest, ClientsWithoutIdentityCoexistButAnIdentityHasOneClient) {
  Exec("INSERT INTO guard_clients (client_id) VALUES ('c1'), ('c2')");
  Exec("INSERT INTO guard_clients (client_id, sub, iss) VALUES ('c3', 'user', 'https://idp')");
  Exec("INSERT INTO guard_clients (client_id, sub, iss) VALUES ('c4', 'user', '')");
  auto dup = Try("INSERT INTO guard_clients (client_id, sub, iss) VALUES ('c5', 'user', 'https://idp')");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().Message(), "UNIQUE constraint failed: guard_clients.sub, guard_clients.iss");
  // In SQL, joining with NULL gives NULL, so this one comparison also proves that none of the
  // three defaults is NULL.
  EXPECT_EQ(
      Text("SELECT client_name || '|' || redirect_uris || '|' || ruleset_id FROM guard_clients WHERE client_id = 'c1'"),
      "|[]|");

  // Deleting a client deletes its codes.
  Exec(
      "INSERT INTO guard_auth_codes (code, client_id, redirect_uri, code_challenge, expires_at)"
      " VALUES ('code', 'c1', 'http://x/cb', 'ch', '2099-01-01T00:00:00Z')");
  EXPECT_EQ(Int("SELECT used FROM guard_auth_codes"), 0);
  // SQLite enforces foreign keys per connection and by default not at all, so the cascade and the
  // refusal below also depend on the write connection having them switched on.
  Exec("DELETE FROM guard_clients WHERE client_id = 'c1'");
  EXPECT_EQ(Int("SELECT COUNT(*) FROM guard_auth_codes"), 0);
  // A code for an unknown client is refused.
  EXPECT_FALSE(
      Try("INSERT INTO guard_auth_codes (code, client_id, redirect_uri, code_challenge, expires_at)"
          " VALUES ('c', 'nobody', 'u', 'ch', 'x')"));
  // Refresh tokens name their client without a foreign key.
  EXPECT_TRUE(Try("INSERT INTO guard_refresh_tokens (token_hash, client_id, expires_at) VALUES ('h', 'nobody', 'x')"));
}

TEST_F(GuardTablesTest, CheckListsRefuseOtherWords) {
  // The two statements of a pair use different ids, so a refusal of the second can't stem from a
  // repeated key.
  struct Case {
    std::string good, bad;
  };
  const Case cases[] = {
      {"INSERT INTO zaza_receipts (receipt_id, session_id, prev_hash, timestamp, tool, arguments_hash, decision)"
       " VALUES ('r1', 's', 'p', 't', 'x', 'h', 'session_approved')",
       "INSERT INTO zaza_receipts (receipt_id, session_id, prev_hash, timestamp, tool, arguments_hash, decision)"
       " VALUES ('r2', 's', 'p', 't', 'x', 'h', 'maybe')"},
      {"INSERT INTO guard_identity_rules (id, claim_key, operator, value, ruleset_id)"
       " VALUES ('i1', 'email', 'ends_with', '@x', '00000000-0000-0000-0000-000000000000')",
       "INSERT INTO guard_identity_rules (id, claim_key, operator, value, ruleset_id)"
       " VALUES ('i2', 'email', 'matches', '.*', '00000000-0000-0000-0000-000000000000')"},
      {"INSERT INTO guard_access_requests (id, status) VALUES ('a1', 'denied')",
       "INSERT INTO guard_access_requests (id, status) VALUES ('a2', 'expired')"},
      {"INSERT INTO guard_oidc_providers (id, provider_type, client_id) VALUES ('o1', 'google', 'cid')",
       "INSERT INTO guard_oidc_providers (id, provider_type, client_id) VALUES ('o2', 'facebook', 'cid')"},
      {"INSERT INTO llm_calls (id, request_id, provider) VALUES ('l1', 'req', 'gemini')",
       "INSERT INTO llm_calls (id, request_id, provider) VALUES ('l2', 'req', 'mistral')"},
  };
  for (const auto& c : cases) {
    auto ok = Try(c.good);
    // error() may be read only when the call failed, hence the condition inside the message.
    EXPECT_TRUE(ok) << c.good << ": " << (ok ? "" : ok.error().Message());
    auto refused = Try(c.bad);
    ASSERT_FALSE(refused) << c.bad;
    // SQLite appends the failed constraint to this text, so only the fixed part is looked for.
    EXPECT_NE(refused.error().Message().find("CHECK constraint failed"), std::string::npos)
        << refused.error().Message();
  }
  // The accepted insert named just id, provider_type and client_id; these three values are column
  // defaults.
  EXPECT_EQ(Text("SELECT scopes || '|' || enabled || '|' || issuer_url FROM guard_oidc_providers"),
            R"(["openid","email","profile"]|1|)");
  EXPECT_EQ(Int("SELECT priority FROM guard_identity_rules"), 100);
  // decided_at starts as NULL and would turn the whole joined text into NULL, so it is reduced to
  // 1 or 0 first. decided_by starts as an empty string instead.
  EXPECT_EQ(
      Text("SELECT requested_tools || '|' || decided_by || '|' || (decided_at IS NULL) FROM guard_access_requests"),
      "[]||1");
  EXPECT_EQ(
      Text("SELECT model || '|' || messages_json || '|' || response_json || '|' || tool_use_ids_json FROM llm_calls"),
      "|[]|{}|[]");
  // The date takes 10 characters, "T" 1, the time with milliseconds 12 and "Z" 1, which makes 24.
  EXPECT_EQ(Int("SELECT length(created_at) FROM llm_calls"), 24);  // milliseconds and "Z"

  // Deleting a ruleset deletes its identity rules.
  ASSERT_TRUE(W<db::RulesetQueries>().InsertRuleset(ctx_, "r1", "guarded"));
  Exec(
      "INSERT INTO guard_identity_rules (id, claim_key, operator, value, ruleset_id) VALUES ('i3', 'sub', 'equals', "
      "'x', 'r1')");
  ASSERT_TRUE(W<db::RulesetQueries>().DeleteRuleset(ctx_, "r1"));
  // The filter on i3 matters: i1 was accepted above under another ruleset, and deleting r1 leaves
  // it in place.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM guard_identity_rules WHERE id = 'i3'"), 0);
}

TEST_F(GuardTablesTest, GuardConfigDefaultsAndCascade) {
  // The server goes in first because the config row belongs to it and is deleted along with it
  // below.
  Exec("INSERT INTO servers (id, name, client, config_path, transport) VALUES ('s1', 's1', 'c', '', 'http')");
  Exec("INSERT INTO guard_config (id, server_id, upstream_url) VALUES ('g1', 's1', 'https://upstream')");
  // The insert gave only the id, the server and the upstream URL, so the six values here are
  // defaults. ip_rules_json starts with both lists present but empty.
  EXPECT_EQ(Text("SELECT listen_port || '|' || rate_req_per_min || '|' || rate_burst || '|' || ip_rules_json || '|' ||"
                 " min_accountability_tier || '|' || default_ruleset_id FROM guard_config"),
            R"(8766|100|20|{"allow":[],"deny":[]}|0|)");
  ASSERT_TRUE(W<db::ServerQueries>().DeleteServer(ctx_, "s1"));
  EXPECT_EQ(Int("SELECT COUNT(*) FROM guard_config"), 0);
}

TEST_F(GuardTablesTest, ExecSessionsAndFolderGroups) {
  Exec("INSERT INTO exec_sessions (id, profile, project_root) VALUES ('e1', 'default', '/p')");
  EXPECT_EQ(Int("SELECT length(registered_at) FROM exec_sessions"), 24);
  // Both columns are nullable and start as NULL; the AND yields 1 only if both are.
  EXPECT_EQ(Int("SELECT ended_at IS NULL AND ruleset_id IS NULL FROM exec_sessions"), 1);
  // STRICT: a value of the wrong type is refused rather than stored.
  auto wrongType = Try("INSERT INTO exec_sessions (id, profile, project_root) VALUES ('e2', x'00', '/p')");
  // The BLOB is a deliberate choice. STRICT would turn a number into text and accept it, while an
  // ordinary TEXT column would store the BLOB as it is.
  ASSERT_FALSE(wrongType);
  EXPECT_NE(wrongType.error().Message().find("cannot store BLOB value in TEXT column"), std::string::npos)
      << wrongType.error().Message();

  Exec("INSERT INTO folder_groups (folder_path, display_name) VALUES ('/work', 'Work')");
  // Formatting the stored text again must give the same text, which holds only for whole seconds
  // with "Z". A value with milliseconds, as in exec_sessions, would come back shorter and compare
  // as unequal.
  EXPECT_EQ(Int("SELECT created_at = strftime('%Y-%m-%dT%H:%M:%SZ', created_at) FROM folder_groups"), 1);
  // The path alone identifies a group; another display name doesn't make a second row possible.
  EXPECT_FALSE(Try("INSERT INTO folder_groups (folder_path, display_name) VALUES ('/work', 'Again')"));
}

}  // namespace
}  // namespace corvd::db
