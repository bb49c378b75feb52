// The secrets routes: values go in and never come back out; a rename carries every reference.
#include <gtest/gtest.h>

#include "vault_fixture.hpp"

using namespace corvd;

namespace {

class Secrets : public corvd::testing::VaultRoutesTest {};

TEST_F(Secrets, WithoutAVaultEveryRouteAnswers503) {
  // SetUp has already built a server with a vault, so this replaces it with one whose secret store
  // and OAuth manager are unset.
  Build(false);
  for (auto [method, path] : std::vector<std::pair<std::string, std::string>>{{"GET", "/api/secrets"},
                                                                              {"POST", "/api/secrets"},
                                                                              {"DELETE", "/api/secrets/x"},
                                                                              {"PATCH", "/api/secrets/x/rename"}}) {
    // The same body goes to each route and has both fields that create asks for, so a 503 here
    // cannot be confused with a refused body.
    auto r = Do(method, path, R"({"name":"a","value":"b"})");
    EXPECT_EQ(r.status, 503) << path;
    EXPECT_EQ(r.body, "vault not initialized\n") << path;
  }
}

TEST_F(Secrets, ListCarriesNoValueAndCreateOverwritesInPlace) {
  EXPECT_EQ(Do("GET", "/api/secrets").body, "[]\n");
  ASSERT_EQ(Do("POST", "/api/secrets", R"({"name":"api","value":"first-value"})").status, 201);
  // The id is read before the second POST, and created_at is set to a past time. If the overwrite
  // deleted the row and inserted a new one, one of the two would differ in the list below.
  const std::string id = Text("SELECT id FROM secrets WHERE name = 'api'");
  Exec("UPDATE secrets SET created_at = '2020-01-01 00:00:00' WHERE name = 'api'");
  auto again = Do("POST", "/api/secrets", R"({"name":"api","value":"second-value"})");
  EXPECT_EQ(again.status, 201);
  EXPECT_EQ(again.body, "");
  EXPECT_EQ(SecretValue("api"), "second-value");
  auto list = Do("GET", "/api/secrets");
  EXPECT_EQ(list.contentType, "application/json");
  // The whole text is compared, so field order, the absence of further fields and the closing
  // newline are all part of what is checked.
  EXPECT_EQ(list.body, R"([{"id":")" + id +
                           R"(","name":"api","created_at":"2020-01-01 00:00:00"}])"
                           "\n");
  // Both stored values contain the word "value", so this one search rules out the field name as
  // well as either secret text.
  EXPECT_EQ(list.body.find("value"), std::string::npos);
}

TEST_F(Secrets, CreateAndDeleteRefusals) {
  struct Case {
    std::string method, path, body;
    int status;
    std::string reply;
  };
  // No row stores a secret, so the rows do not affect one another and "x" stays unknown
  // throughout. Deleting an absent name still gives 204. The three PATCH rows show the order of
  // the checks: "x" is missing in each, yet a bad body and a blank name are reported before the
  // 404.
  const std::vector<Case> cases = {
      {"POST", "/api/secrets", "nope", 400, "invalid request body\n"},
      {"POST", "/api/secrets", R"({"name":"n","value":""})", 400, "name and value are required\n"},
      {"POST", "/api/secrets", R"({"value":"v"})", 400, "name and value are required\n"},
      {"DELETE", "/api/secrets/never-stored", "", 204, ""},
      {"PATCH", "/api/secrets/x/rename", "{", 400, "invalid request body\n"},
      {"PATCH", "/api/secrets/x/rename", R"({"name":"   "})", 400, "new name is required\n"},
      {"PATCH", "/api/secrets/x/rename", R"({"name":"y"})", 404, "secret not found\n"},
  };
  for (const auto& c : cases) {
    auto r = Do(c.method, c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << " " << c.body;
    EXPECT_EQ(r.body, c.reply) << c.method << " " << c.path << " " << c.body;
  }
}

TEST_F(Secrets, RenameToTheSameNameChangesNothing) {
  // The timestamp is set to a past time after the secret is stored, because storing it may set the
  // column. A rename that wrote the row and stamped it would then show up in the last check.
  SetSecret("tok", "v");
  Exec("UPDATE secrets SET updated_at = '2020-01-01 00:00:00'");
  // The new name is trimmed before it is compared with the one in the path: "  tok " becomes
  // "tok", which counts as no change. The comparison comes ahead of the lookup, which is why the
  // unknown "ghost" gets 204 here, while renaming the unknown "x" to "y" gives 404.
  EXPECT_EQ(Do("PATCH", "/api/secrets/tok/rename", R"({"name":"  tok "})").status, 204);
  // Even for a name that is not stored.
  EXPECT_EQ(Do("PATCH", "/api/secrets/ghost/rename", R"({"name":"ghost"})").status, 204);
  EXPECT_EQ(Text("SELECT updated_at FROM secrets WHERE name = 'tok'"), "2020-01-01 00:00:00");
}

TEST_F(Secrets, RenameRefusesATakenName) {
  SetSecret("a", "1");
  SetSecret("b", "2");
  // Both names are stored beforehand, so the clash is found by a check and answered with 409.
  // AFailedRenameChangesNothing covers a clash that appears only once the statement runs, which
  // ends in a 500.
  auto r = Do("PATCH", "/api/secrets/a/rename", R"({"name":"b"})");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body, "a secret with that name already exists\n");
}

TEST_F(Secrets, RenameCarriesEveryReference) {
  SetSecret("tok", "the-value");
  // "tok_long" starts with "tok", so a rename that replaced plain text would turn it into
  // "renamed_long". Its references in s1, s3 and b3 must stay as they are.
  SetSecret("tok_long", "other");
  AddServer("s1", "One", "shim");
  AddServer("s2", "Two", "proxied");
  AddServer("s3", "Three");
  // The env values cover four cases: A is a plain reference, B uses the other prefix, C names the
  // longer secret, and D has text on both sides of the reference. In args and headers the
  // reference ends the string after some leading text, such as "--key=" or "Bearer ".
  Exec(
      "UPDATE servers SET env = ?, args = ?, headers = ? WHERE id = 's1'",
      std::string(
          R"({"A":"$CORVD_SECRET:tok","B":"$QUILLMERE_SECRET:tok","C":"$CORVD_SECRET:tok_long","D":"x $CORVD_SECRET:tok y"})"),
      std::string(R"(["--key=$CORVD_SECRET:tok","--other","$CORVD_SECRET:tok"])"),
      std::string(R"({"Authorization":"Bearer $CORVD_SECRET:tok"})"));
  // Where a protected server is started from.
  Exec("UPDATE servers SET orig_env = ?, orig_args = ? WHERE id = 's2'", std::string(R"({"A":"$CORVD_SECRET:tok"})"),
       std::string(R"(["--key=$QUILLMERE_SECRET:tok","serve"])"));
  // s3 refers only to tok_long, so the rename has nothing to change in it. The fixed updated_at
  // makes a needless write visible at the end of the test.
  Exec("UPDATE servers SET env = ?, updated_at = '2020-01-01 00:00:00' WHERE id = 's3'",
       std::string(R"({"C":"$CORVD_SECRET:tok_long"})"));
  // The bindings repeat the cases used for env: b1 has the current prefix, b2 the other one, and
  // b3 the longer name.
  ASSERT_TRUE(W<db::CredentialBindingQueries>().InsertCredentialBinding(ctx_, "b1", "s1", db::NullString::Null(), "A",
                                                                        "$CORVD_SECRET:tok"));
  ASSERT_TRUE(W<db::CredentialBindingQueries>().InsertCredentialBinding(ctx_, "b2", "s2", db::NullString::Null(), "A",
                                                                        "$QUILLMERE_SECRET:tok"));
  ASSERT_TRUE(W<db::CredentialBindingQueries>().InsertCredentialBinding(ctx_, "b3", "s2", db::NullString::Null(), "C",
                                                                        "$CORVD_SECRET:tok_long"));

  // The spaces around the new name are trimmed, so the secret is stored as "renamed".
  auto r = Do("PATCH", "/api/secrets/tok/rename", R"({"name":" renamed "})");
  ASSERT_EQ(r.status, 204) << r.body;
  EXPECT_EQ(SecretValue("renamed"), "the-value");
  EXPECT_EQ(Int("SELECT COUNT(*) FROM secrets WHERE name = 'tok'"), 0);
  // b1 and b2 end up with the same text, because a rewritten reference gets the $CORVD_SECRET:
  // prefix whichever prefix it had before.
  EXPECT_EQ(Text("SELECT secret_ref FROM credential_bindings WHERE id = 'b1'"), "$CORVD_SECRET:renamed");
  EXPECT_EQ(Text("SELECT secret_ref FROM credential_bindings WHERE id = 'b2'"), "$CORVD_SECRET:renamed");
  EXPECT_EQ(Text("SELECT secret_ref FROM credential_bindings WHERE id = 'b3'"), "$CORVD_SECRET:tok_long");
  // A and B are rewritten. C names another secret, and D keeps "tok" because text follows the
  // reference, so neither changes.
  EXPECT_EQ(
      Text("SELECT env FROM servers WHERE id = 's1'"),
      R"({"A":"$CORVD_SECRET:renamed","B":"$CORVD_SECRET:renamed","C":"$CORVD_SECRET:tok_long","D":"x $CORVD_SECRET:tok y"})");
  EXPECT_EQ(Text("SELECT args FROM servers WHERE id = 's1'"),
            R"(["--key=$CORVD_SECRET:renamed","--other","$CORVD_SECRET:renamed"])");
  EXPECT_EQ(Text("SELECT headers FROM servers WHERE id = 's1'"), R"({"Authorization":"Bearer $CORVD_SECRET:renamed"})");
  EXPECT_EQ(Text("SELECT orig_env FROM servers WHERE id = 's2'"), R"({"A":"$CORVD_SECRET:renamed"})");
  EXPECT_EQ(Text("SELECT orig_args FROM servers WHERE id = 's2'"), R"(["--key=$CORVD_SECRET:renamed","serve"])");
  // A name that JSON text must escape stays valid JSON, and a later rename finds it again.
  ASSERT_EQ(Do("PATCH", "/api/secrets/renamed/rename", R"({"name":"q\"uote\\"})").status, 204);
  EXPECT_EQ(Text("SELECT orig_env FROM servers WHERE id = 's2'"), R"({"A":"$CORVD_SECRET:q\"uote\\"})");
  auto env = base::json::Parse(Text("SELECT env FROM servers WHERE id = 's1'"));
  ASSERT_TRUE(env);
  EXPECT_EQ(env->at("A").as_string(), "$CORVD_SECRET:q\"uote\\");
  // In the path %22 is a double quote and %5C a backslash, so this addresses q"uote\. Searching
  // the stored JSON for those bare characters would miss the escaped form, so the rename has to
  // allow for the escaping.
  ASSERT_EQ(Do("PATCH", "/api/secrets/q%22uote%5C/rename", R"({"name":"renamed"})").status, 204);
  EXPECT_EQ(Text("SELECT orig_env FROM servers WHERE id = 's2'"), R"({"A":"$CORVD_SECRET:renamed"})");
  // A server without a reference to the secret is not written.
  EXPECT_EQ(Text("SELECT updated_at FROM servers WHERE id = 's3'"), "2020-01-01 00:00:00");
}

TEST_F(Secrets, AFailedRenameChangesNothing) {
  SetSecret("tok", "v");
  AddServer("s1", "One", "shim");
  SetEnv("s1", R"({"A":"$CORVD_SECRET:tok"})");
  ASSERT_TRUE(W<db::CredentialBindingQueries>().InsertCredentialBinding(ctx_, "b1", "s1", db::NullString::Null(), "A",
                                                                        "$CORVD_SECRET:tok"));
  // A server write that fails inside the transaction: the secret and the bindings already
  // renamed in it go back.
  Exec("CREATE TRIGGER refuse_env BEFORE UPDATE OF env ON servers BEGIN SELECT RAISE(ABORT, 'refused'); END");
  auto r = Do("PATCH", "/api/secrets/tok/rename", R"({"name":"new"})");
  EXPECT_EQ(r.status, 500);
  // The prefix tells which step failed, which shows that the request got as far as the server rows
  // and was not refused earlier.
  EXPECT_TRUE(r.body.starts_with("cascade server env: ")) << r.body;
  EXPECT_EQ(SecretValue("tok"), "v");
  EXPECT_EQ(Int("SELECT COUNT(*) FROM secrets WHERE name = 'new'"), 0);
  EXPECT_EQ(Text("SELECT secret_ref FROM credential_bindings WHERE id = 'b1'"), "$CORVD_SECRET:tok");
  // Without this, the trigger would still block env updates in the second half, which must fail
  // for its own reason.
  Exec("DROP TRIGGER refuse_env");

  // The new name taken between the checks and the rename: the statement's uniqueness fails.
  SetSecret("late", "x");
  // The trigger fires within the rename's own UPDATE, after the route has found "taken" free. It
  // inserts a row with that name first, so the outer statement breaks the uniqueness of name.
  // Changing "late" to "late2" leaves a mark that only a rollback can remove.
  Exec(
      "CREATE TRIGGER take_name BEFORE UPDATE OF name ON secrets BEGIN "
      "UPDATE secrets SET name = 'late2' WHERE name = 'late'; "
      "INSERT INTO secrets (id, name, ciphertext, nonce) VALUES ('racer', NEW.name, x'00', x'00'); END");
  auto raced = Do("PATCH", "/api/secrets/tok/rename", R"({"name":"taken"})");
  // A 500 and not a 409, since the clash comes from the statement and not from the earlier check.
  EXPECT_EQ(raced.status, 500);
  EXPECT_TRUE(raced.body.starts_with("rename secret: ")) << raced.body;
  EXPECT_EQ(SecretValue("tok"), "v");
  // "late" is still there, so the trigger's own writes were undone along with the rename.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM secrets WHERE name = 'late'"), 1);
  EXPECT_EQ(Text("SELECT env FROM servers WHERE id = 's1'"), R"({"A":"$CORVD_SECRET:tok"})");
}

}  // namespace
