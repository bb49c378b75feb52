// Credential bindings and the authentication status of a server over the REST routes.
#include <gtest/gtest.h>

#include "vault_fixture.hpp"

using namespace corvd;

namespace {

// The full reply text with its newline, shared by the tests for creating and updating, so both
// routes have to refuse with the same words.
constexpr const char* kPrefixRefused =
    "secret_ref must start with \"$CORVD_SECRET:\" — it must reference a vault secret, not a plaintext value\n";

// Starts with one shim server and one ruleset and no bindings. The tests reach the bindings
// through the routes and check the stored result in the tables.
class Bindings : public corvd::testing::VaultRoutesTest {
 protected:
  void SetUp() override {
    VaultRoutesTest::SetUp();
    AddServer("srv", "Server", "shim");
    AddRuleset("rs1", "Project");
  }
  std::string Base() const { return "/api/servers/srv/credential-bindings"; }
  // Counts in the table and not through the route, because a listing can itself create bindings
  // and would change what is being counted.
  int64_t Count() { return Int("SELECT COUNT(*) FROM credential_bindings WHERE server_id = 'srv'"); }
};

TEST_F(Bindings, FirstListingCreatesBindingsFromStoredReferencesOnce) {
  // Two values are references, one with the current prefix and one with the older, and one is
  // plain. Only the references become bindings, so two are expected.
  SetEnv("srv", R"({"A":"$CORVD_SECRET:a","B":"$QUILLMERE_SECRET:b","PLAIN":"value"})");
  auto first = Do("GET", Base());
  ASSERT_EQ(first.status, 200) << first.body;
  auto list = first.JSON().as_array();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].at("env_var").as_string(), "A");
  EXPECT_EQ(list[0].at("secret_ref").as_string(), "$CORVD_SECRET:a");
  // A null ruleset means that the binding holds for all rulesets.
  EXPECT_TRUE(list[0].at("ruleset_id").is_null());
  // The older prefix is written with the current one.
  EXPECT_EQ(list[1].at("secret_ref").as_string(), "$CORVD_SECRET:b");
  // Members in the reply's order.
  std::vector<std::string> keys;
  for (const auto& m : list[0].as_object()) keys.emplace_back(m.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "server_id", "ruleset_id", "env_var", "secret_ref", "created_at",
                                            "updated_at"}));
  auto second = Do("GET", Base());
  // The bodies match byte for byte, ids and times included, so the second listing returned the
  // stored bindings and did not make them anew.
  EXPECT_EQ(second.body, first.body);
  EXPECT_EQ(Count(), 2);
}

TEST_F(Bindings, AServerWithoutReferencesListsEmpty) {
  SetEnv("srv", R"({"PLAIN":"value"})");
  // An empty result is an array, not null. The second call shows that finding nothing to create
  // the first time does not change later replies.
  EXPECT_EQ(Do("GET", Base()).body, "[]\n");
  EXPECT_EQ(Do("GET", Base()).body, "[]\n");
  EXPECT_EQ(Count(), 0);
}

TEST_F(Bindings, CreateChecksAndStores) {
  struct Case {
    std::string body;
    int status;
    std::string reply;
  };
  // The bodies follow the order of the checks: readable JSON, then env_var, then secret_ref, then
  // its prefix. The older prefix is refused here, although the first listing accepts it from
  // stored values and rewrites it.
  const std::vector<Case> refused = {
      {"", 400, "invalid request body\n"},
      {R"({"secret_ref":"$CORVD_SECRET:x"})", 400, "env_var is required\n"},
      {R"({"env_var":"TOKEN"})", 400, "secret_ref is required\n"},
      {R"({"env_var":"TOKEN","secret_ref":"plain-token"})", 400, kPrefixRefused},
      {R"({"env_var":"TOKEN","secret_ref":"$QUILLMERE_SECRET:x"})", 400, kPrefixRefused},
  };
  for (const auto& c : refused) {
    auto r = Do("POST", Base(), c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, c.reply) << c.body;
  }
  EXPECT_EQ(Count(), 0);

  // Set to pending first, so that the "configured" below can only come from creating the binding.
  Exec("UPDATE servers SET auth_status = 'pending' WHERE id = 'srv'");
  auto made = Do("POST", Base(), R"({"env_var":"TOKEN","secret_ref":"$CORVD_SECRET:x"})");
  ASSERT_EQ(made.status, 201) << made.body;
  EXPECT_TRUE(made.JSON().at("ruleset_id").is_null());
  EXPECT_EQ(made.JSON().at("server_id").as_string(), "srv");
  EXPECT_EQ(Text("SELECT auth_status FROM servers WHERE id = 'srv'"), "configured");
  // The same variable for one ruleset is another binding; a second for all rulesets is refused.
  EXPECT_EQ(Do("POST", Base(), R"({"env_var":"TOKEN","secret_ref":"$CORVD_SECRET:y","ruleset_id":"rs1"})").status, 201);
  // An explicit null means the same as leaving the member out, so this collides with the first
  // binding. A plain UNIQUE in SQLite treats NULLs as different from each other, so it would let
  // this pair through.
  auto dup = Do("POST", Base(), R"({"env_var":"TOKEN","secret_ref":"$CORVD_SECRET:z","ruleset_id":null})");
  EXPECT_EQ(dup.status, 500);
  EXPECT_TRUE(dup.body.starts_with("failed to create credential binding: ")) << dup.body;
  // An empty string is not null: it is taken as the id of a ruleset, and none has that id.
  auto noRuleset = Do("POST", Base(), R"({"env_var":"OTHER","secret_ref":"$CORVD_SECRET:z","ruleset_id":""})");
  EXPECT_EQ(noRuleset.status, 500);
  // The first binding and the one for rs1; the two failed requests left nothing behind.
  EXPECT_EQ(Count(), 2);
}

TEST_F(Bindings, UpdateNeedsTheCurrentPrefixAndAnExistingBinding) {
  auto made = Do("POST", Base(), R"({"env_var":"TOKEN","secret_ref":"$CORVD_SECRET:x"})");
  // Copied into a string of its own, because the parsed reply is a temporary that ends with this
  // statement.
  const std::string id(made.JSON().at("id").as_string());
  EXPECT_EQ(Do("PUT", Base() + "/" + id, R"({"secret_ref":"$QUILLMERE_SECRET:y"})").body, kPrefixRefused);
  EXPECT_EQ(Do("PUT", Base() + "/" + id, R"({})").body, "secret_ref is required\n");
  auto changed = Do("PUT", Base() + "/" + id, R"({"secret_ref":"$CORVD_SECRET:y"})");
  ASSERT_EQ(changed.status, 200);
  EXPECT_EQ(changed.JSON().at("secret_ref").as_string(), "$CORVD_SECRET:y");
  // The reference is valid here, so the 404 is about the id alone.
  auto missing = Do("PUT", Base() + "/no-such-binding", R"({"secret_ref":"$CORVD_SECRET:y"})");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "binding not found after update\n");
}

TEST_F(Bindings, DeletingTheLastBindingMakesTheServerPending) {
  std::string a(Do("POST", Base(), R"({"env_var":"A","secret_ref":"$CORVD_SECRET:a"})").JSON().at("id").as_string());
  std::string b(Do("POST", Base(), R"({"env_var":"B","secret_ref":"$CORVD_SECRET:b"})").JSON().at("id").as_string());
  // One binding is left after this, so the server stays configured; the status falls back to
  // pending when the last one goes.
  EXPECT_EQ(Do("DELETE", Base() + "/" + a).status, 204);
  EXPECT_EQ(Text("SELECT auth_status FROM servers WHERE id = 'srv'"), "configured");
  EXPECT_EQ(Do("DELETE", Base() + "/" + b).status, 204);
  EXPECT_EQ(Text("SELECT auth_status FROM servers WHERE id = 'srv'"), "pending");
  // A binding that is not there is no failure.
  EXPECT_EQ(Do("DELETE", Base() + "/" + b).status, 204);
}

TEST_F(Bindings, AuthStatusTakesOnlyTheTwoExactWords) {
  struct Case {
    std::string body;
    int status;
    std::string reply;
  };
  // The words are compared with their case, so "Configured" is refused like the empty text. The
  // last body is broken JSON and has its own message.
  const std::vector<Case> cases = {
      {R"({"auth_status":"pending"})", 200, "{\"auth_status\":\"pending\"}\n"},
      {R"({"auth_status":"configured"})", 200, "{\"auth_status\":\"configured\"}\n"},
      {R"({"auth_status":"Configured"})", 400, "auth_status must be 'configured' or 'pending'\n"},
      {R"({"auth_status":""})", 400, "auth_status must be 'configured' or 'pending'\n"},
      {"[", 400, "invalid request body\n"},
  };
  for (const auto& c : cases) {
    auto r = Do("PATCH", "/api/servers/srv/auth-status", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, c.reply) << c.body;
  }
  // The value from the second case is still there, so the three refused bodies after it changed
  // nothing.
  EXPECT_EQ(Text("SELECT auth_status FROM servers WHERE id = 'srv'"), "configured");
  // No row for the id is no failure.
  EXPECT_EQ(Do("PATCH", "/api/servers/nobody/auth-status", R"({"auth_status":"pending"})").status, 200);
}

}  // namespace
