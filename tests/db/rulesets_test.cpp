// Rulesets, server access modes, tool modes, client defaults and native-tool filters.
#include <gtest/gtest.h>

#include <regex>

#include "db/test_store.hpp"

namespace corvd::db {
namespace {

// Checks what the ruleset and native-filter queries write, refuse and return, using a store that
// already holds two seeded rulesets. W gives query objects for writing and R for reading; most
// tests write through the first, read back through the second, and use raw SQL where a column or
// count is not exposed. Constraint failures are compared by their exact message, so renaming a
// column or editing a CHECK breaks these tests. Several list calls return a result holding an
// optional, which is empty when there are no rows, while others return an empty list.
constexpr std::string_view kDefault = "00000000-0000-0000-0000-000000000000";

class RulesetsTest : public corvd::testing::StoreTest {};

TEST_F(RulesetsTest, FreshStoreListsTheDefaultFirst) {
  auto list = R<db::RulesetQueries>().ListRulesets(ctx_);
  ASSERT_TRUE(list);
  // The fresh store already holds two rulesets, so tests that add their own must not expect to
  // start from zero.
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].name, "default");
  EXPECT_EQ((*list)[0].is_default, 1);
  EXPECT_EQ((*list)[1].name, "Corvendal Default");
  EXPECT_EQ((*list)[1].source, "preset");
  EXPECT_EQ(R<db::RulesetQueries>().GetDefaultRuleset(ctx_)->id, kDefault);
  EXPECT_EQ(R<db::RulesetQueries>().GetRulesetByName(ctx_, "Corvendal Default")->id, "corvendal-default");
}

TEST_F(RulesetsTest, InsertReturnsTheNewRow) {
  // The insert hands back the stored row, including columns the caller never passed, such as
  // source and is_default.
  auto r = W<db::RulesetQueries>().InsertRuleset(ctx_, "r1", "work");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->id, "r1");
  EXPECT_EQ(r->is_default, 0);
  EXPECT_EQ(r->source, "local");
  EXPECT_FALSE(r->migrated_from.Valid);
  EXPECT_FALSE(r->token_optimizer_policy_id.Valid);
  // A new row has equal timestamps; a later rename moves updated_at.
  EXPECT_EQ(r->created_at, r->updated_at);
  EXPECT_EQ(R<db::RulesetQueries>().GetRuleset(ctx_, "r1")->name, "work");

  // The name is unique as well as the id: "r2" is a free id here, yet the insert fails because
  // "work" is taken. The same id then succeeds with "play", which shows the failed insert left no
  // row behind.
  auto dup = W<db::RulesetQueries>().InsertRuleset(ctx_, "r2", "work");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().Message(), "UNIQUE constraint failed: rulesets.name");
  ASSERT_TRUE(W<db::RulesetQueries>().InsertRuleset(ctx_, "r2", "play"));
  // The new name comes before the id in this call. Both are plain strings, so swapping them would
  // compile.
  auto rename = W<db::RulesetQueries>().UpdateRulesetName(ctx_, "work", "r2");
  ASSERT_FALSE(rename);
  EXPECT_EQ(rename.error().Message(), "UNIQUE constraint failed: rulesets.name");
  // Backdating makes the timestamp check independent of the clock: an insert and a rename within
  // the same second could otherwise leave equal values.
  Exec("UPDATE rulesets SET updated_at = '2000-01-01 00:00:00' WHERE id = 'r2'");
  ASSERT_TRUE(W<db::RulesetQueries>().UpdateRulesetName(ctx_, "games", "r2"));
  auto r2 = R<db::RulesetQueries>().GetRuleset(ctx_, "r2");
  EXPECT_EQ(r2->name, "games");
  EXPECT_NE(r2->updated_at, "2000-01-01 00:00:00");
  // A missing id is reported as an error that IsNoRows recognises, not as an empty row.
  EXPECT_TRUE(IsNoRows(R<db::RulesetQueries>().GetRuleset(ctx_, "nope").error()));
}

TEST_F(RulesetsTest, DeleteRuleset) {
  AddServer("s", "srv", "proxied");
  AddRuleset("r", "work");
  auto rulesetQ = W<db::RulesetQueries>();
  auto bindingQ = W<db::CredentialBindingQueries>();
  auto filterQ = W<db::NativeToolFilterQueries>();
  // The default ruleset stays, without an error.
  ASSERT_TRUE(rulesetQ.DeleteRuleset(ctx_, kDefault));
  EXPECT_TRUE(R<db::RulesetQueries>().GetRuleset(ctx_, kDefault));
  // A client's default cannot go.
  ASSERT_TRUE(rulesetQ.UpsertClientDefaultRuleset(ctx_, "claude", "r"));
  // The foreign key from the client default blocks the delete, and the ruleset is read back to
  // show that it survived.
  auto blocked = rulesetQ.DeleteRuleset(ctx_, "r");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().Message(), "FOREIGN KEY constraint failed");
  EXPECT_TRUE(R<db::RulesetQueries>().GetRuleset(ctx_, "r"));
  // The client default has to go before the project path is tried; otherwise the next refusal
  // could still come from the client default and would prove nothing about paths.
  ASSERT_TRUE(rulesetQ.DeleteClientDefaultRuleset(ctx_, "claude"));
  // Nor one that a project path names.
  Exec("INSERT INTO project_paths (id, path, ruleset_id) VALUES ('p', '/p', 'r')");
  ASSERT_FALSE(rulesetQ.DeleteRuleset(ctx_, "r"));
  // With both blocking references gone, the final delete can succeed.
  Exec("DELETE FROM project_paths");
  // Otherwise everything attached goes with it.
  ASSERT_TRUE(rulesetQ.UpsertRulesetServerMode(ctx_, "m", "r", "s", "read-only"));
  ASSERT_TRUE(rulesetQ.UpsertToolOverride(ctx_, "o", "r", "s", "", "disabled"));
  ASSERT_TRUE(bindingQ.InsertCredentialBinding(ctx_, "b", "s", NullString::Of("r"), "K", "$CORVD_SECRET:k"));
  ASSERT_TRUE(filterQ.AddCommandFilter(ctx_, "c", "r", "git"));
  ASSERT_TRUE(filterQ.AddPathFilter(ctx_, "f", "r", "/tmp"));
  Exec(
      "INSERT INTO guard_identity_rules (id, claim_key, operator, value, ruleset_id) VALUES ('g', 'email', 'equals', "
      "'a@b', 'r')");
  ASSERT_TRUE(rulesetQ.DeleteRuleset(ctx_, "r"));
  // Rows in these six tables do not block the delete but vanish with the ruleset. Each table got
  // one row for 'r' above, so a zero means a removal and not a table that was empty from the
  // start.
  for (std::string t : {"ruleset_server_modes", "ruleset_tool_overrides", "credential_bindings",
                        "native_tool_command_filters", "native_tool_path_filters", "guard_identity_rules"})
    EXPECT_EQ(Int("SELECT COUNT(*) FROM " + t + " WHERE ruleset_id = 'r'"), 0) << t;
}

TEST_F(RulesetsTest, ServerAccessModes) {
  AddServer("a", "alpha", "proxied");
  AddServer("b", "beta", "shim");
  AddServer("c", "gamma", "direct");
  AddRuleset("r1", "one");
  AddRuleset("r2", "two");
  auto rulesetQ = W<db::RulesetQueries>();
  auto serverQ = W<db::ServerQueries>();
  // The arrow reaches through the outer result to the optional inside it. An optional without a
  // value means no rows, which differs from a failed query.
  EXPECT_FALSE(R<db::RulesetQueries>().ListRulesetServers(ctx_)->has_value());
  EXPECT_FALSE(R<db::RulesetQueries>().ListServersByRuleset(ctx_, "r1")->has_value());

  ASSERT_TRUE(rulesetQ.UpsertRulesetServerMode(ctx_, "m1", "r1", "a", "read-only"));
  ASSERT_TRUE(
      rulesetQ.UpsertRulesetServerMode(ctx_, "m2", "r1", "a", "no-access"));  // same pair: first id, second mode
  ASSERT_TRUE(rulesetQ.UpsertRulesetServerMode(ctx_, "m3", "r2", "a", "full-access"));
  ASSERT_TRUE(rulesetQ.UpsertRulesetServerMode(ctx_, "m4", "r1", "b", "enabled"));  // no CHECK on the word
  ASSERT_TRUE(rulesetQ.UpsertRulesetServerMode(ctx_, "m5", "r1", "c", "read-write"));
  // Joining id and mode into one text checks both halves of the upsert at once: "m1" survives from
  // the first call and "no-access" comes from the second.
  EXPECT_EQ(Text("SELECT id || access_mode FROM ruleset_server_modes WHERE ruleset_id='r1' AND server_id='a'"),
            "m1no-access");

  auto byRuleset = R<db::RulesetQueries>().ListRulesetServerModesByRuleset(ctx_, "r1");
  ASSERT_TRUE(byRuleset);
  // Five upserts left four rows, because m2 merged into m1: three belong to r1 and one to r2.
  EXPECT_EQ(byRuleset->size(), 3u);
  // The loop looks for the server by id, so the test does not depend on the order of this list.
  for (auto& m : *byRuleset) {
    if (m.server_id == "a") {
      EXPECT_EQ(m.server_name, "alpha");
    }
  }
  EXPECT_EQ(R<db::RulesetQueries>().ListRulesetServerModes(ctx_)->size(), 4u);

  auto servers = R<db::RulesetQueries>().ListRulesetServers(ctx_);
  // Both layers are tested before the double dereference below: first that the query worked, then
  // that it found rows.
  ASSERT_TRUE(servers && *servers);
  ASSERT_EQ((*servers)->size(), 2u);  // alpha once although two rulesets name it; gamma is direct
  EXPECT_EQ((**servers)[0].name, "alpha");
  EXPECT_EQ((**servers)[0].transport, "stdio");
  EXPECT_EQ((**servers)[1].route_status, "shim");
  // r2 names only alpha, so the filter by ruleset must drop beta, which r1 names.
  auto ofR2 = R<db::RulesetQueries>().ListServersByRuleset(ctx_, "r2");
  ASSERT_TRUE(ofR2 && *ofR2);
  ASSERT_EQ((*ofR2)->size(), 1u);
  EXPECT_EQ((**ofR2)[0].id, "a");

  ASSERT_TRUE(rulesetQ.DeleteRulesetServerMode(ctx_, "r1", "a"));
  EXPECT_EQ(R<db::RulesetQueries>().ListRulesetServerModesByRuleset(ctx_, "r1")->size(), 2u);

  // The mode comes first and the server id second. This changes the server's own access mode,
  // which is kept apart from the modes that rulesets give it.
  ASSERT_TRUE(serverQ.UpdateAccessMode(ctx_, "read-only", "c"));
  auto own = R<db::RulesetQueries>().ListServerAccessModes(ctx_);
  ASSERT_TRUE(own);
  EXPECT_EQ(own->size(), 4u);  // every server, the control plane included
  for (auto& m : *own) {
    if (m.id == "c") {
      EXPECT_EQ(m.access_mode, "read-only");
    }
  }
}

TEST_F(RulesetsTest, ToolModes) {
  AddServer("s", "srv", "proxied");
  AddServer("a", "asrv", "proxied");
  AddRuleset("r", "work");
  auto q = W<db::RulesetQueries>();
  // Without rows this call yields a list that serialises as "[]", unlike the server lists, whose
  // optional is empty.
  EXPECT_EQ(Json(R<db::RulesetQueries>().ListToolOverridesByRuleset(ctx_, "r").value()), "[]");
  ASSERT_TRUE(q.UpsertToolOverride(ctx_, "1", "r", "s", "", "disabled"));
  ASSERT_TRUE(q.UpsertToolOverride(ctx_, "2", "r", "s", "write", "enabled"));
  ASSERT_TRUE(q.UpsertToolOverride(ctx_, "3", "r", "a", "zap", "approval"));
  ASSERT_TRUE(q.UpsertToolOverride(ctx_, "4", "r", "s", "write", "approval"));  // same tool: first id, new mode
  // Tool modes are checked by the database against three words, whereas the server access mode
  // accepted "enabled" without complaint.
  auto bad = q.UpsertToolOverride(ctx_, "5", "r", "s", "other", "maybe");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "CHECK constraint failed: mode IN ('enabled', 'approval', 'disabled')");
  auto fk = q.UpsertToolOverride(ctx_, "6", "nope", "s", "x", "enabled");
  ASSERT_FALSE(fk);
  EXPECT_EQ(fk.error().Message(), "FOREIGN KEY constraint failed");

  auto list = R<db::RulesetQueries>().ListToolOverridesByRuleset(ctx_, "r");
  ASSERT_TRUE(list);
  std::vector<std::string> got;
  for (auto& o : *list) got.push_back(o.id + ":" + o.server_id + "/" + o.tool_name + "=" + o.mode);
  // Rows come ordered by server id and then tool name, not by insertion: 'a' precedes 's', and
  // within 's' the empty name of the whole-server row sorts before "write". Row 2 keeps its id but
  // shows the mode given by the fourth upsert.
  EXPECT_EQ(got, (std::vector<std::string>{"3:a/zap=approval", "1:s/=disabled", "2:s/write=approval"}));
  // A fresh store already holds 34 tool modes. This test adds three, since the fourth upsert
  // changed a row and the two failed ones added none.
  EXPECT_EQ(R<db::RulesetQueries>().ListAllToolOverrides(ctx_)->size(), 34u + 3u);

  // The empty tool name removes the whole-server row only.
  ASSERT_TRUE(q.DeleteToolOverride(ctx_, "r", "s", ""));
  // The row left is the one for "write".
  EXPECT_EQ(Int("SELECT COUNT(*) FROM ruleset_tool_overrides WHERE ruleset_id='r' AND server_id='s'"), 1);
  // The whole-server row is put back so that the next call has both kinds of row to remove: the
  // server-wide one and the one for "write".
  ASSERT_TRUE(q.UpsertToolOverride(ctx_, "1", "r", "s", "", "disabled"));
  ASSERT_TRUE(q.DeleteServerToolOverrides(ctx_, "r", "s"));
  EXPECT_EQ(Int("SELECT COUNT(*) FROM ruleset_tool_overrides WHERE ruleset_id='r' AND server_id='s'"), 0);
  // The row for server 'a' stays, so the bulk delete is limited to the server it was given.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM ruleset_tool_overrides WHERE ruleset_id='r'"), 1);
}

TEST_F(RulesetsTest, CloneKeepsTheTargetsModesAndCopiesTheRest) {
  AddServer("s", "srv", "proxied");
  AddRuleset("src", "source");
  AddRuleset("dst", "target");
  auto q = W<db::RulesetQueries>();
  ASSERT_TRUE(q.UpsertToolOverride(ctx_, "a", "src", "s", "read", "enabled"));
  ASSERT_TRUE(q.UpsertToolOverride(ctx_, "b", "src", "s", "write", "approval"));
  ASSERT_TRUE(q.UpsertToolOverride(ctx_, "c", "dst", "s", "write", "disabled"));
  // The target comes first and the source second. Swapped arguments would still run here, but
  // would copy the modes the other way.
  ASSERT_TRUE(q.CloneRulesetToolOverrides(ctx_, "dst", "src"));
  auto dst = R<db::RulesetQueries>().ListToolOverridesByRuleset(ctx_, "dst");
  ASSERT_TRUE(dst);
  // Two source rows and one target row make two, not three, because "write" exists on both sides
  // and the target's row wins.
  ASSERT_EQ(dst->size(), 2u);
  EXPECT_EQ((*dst)[0].tool_name, "read");
  EXPECT_EQ((*dst)[0].mode, "enabled");
  // The copied row must have a fresh id in UUID form, 8-4-4-4-12 lowercase hex digits, and not the
  // source's "a".
  EXPECT_TRUE(
      std::regex_match((*dst)[0].id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}")))
      << (*dst)[0].id;
  EXPECT_EQ((*dst)[1].id, "c");
  EXPECT_EQ((*dst)[1].mode, "disabled");
  // Cloning the seeded system ruleset gives every copied row its own id.
  AddRuleset("copy", "copy");
  ASSERT_TRUE(q.CloneRulesetToolOverrides(ctx_, "copy", "corvendal-default"));
  // Counting distinct ids catches a clone that generates one id for the whole statement instead of
  // one per row; 17 modes are copied.
  EXPECT_EQ(Int("SELECT COUNT(DISTINCT id) FROM ruleset_tool_overrides WHERE ruleset_id='copy'"), 17);
}

TEST_F(RulesetsTest, ClientDefaults) {
  AddRuleset("r", "work");
  auto q = W<db::RulesetQueries>();
  EXPECT_EQ(Json(R<db::RulesetQueries>().ListClientDefaultRulesets(ctx_).value()), "[]");
  EXPECT_TRUE(IsNoRows(R<db::RulesetQueries>().GetClientDefaultRuleset(ctx_, "claude").error()));
  ASSERT_TRUE(q.UpsertClientDefaultRuleset(ctx_, "claude", std::string(kDefault)));
  // Backdated so that the second upsert, which replaces the ruleset for the same client, must
  // visibly refresh updated_at.
  Exec("UPDATE client_default_rulesets SET updated_at = '2000-01-01 00:00:00'");
  ASSERT_TRUE(q.UpsertClientDefaultRuleset(ctx_, "claude", "r"));
  auto d = R<db::RulesetQueries>().GetClientDefaultRuleset(ctx_, "claude");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->ruleset_id, "r");
  EXPECT_NE(d->updated_at, "2000-01-01 00:00:00");
  auto fk = q.UpsertClientDefaultRuleset(ctx_, "cursor", "nope");
  ASSERT_FALSE(fk);
  EXPECT_EQ(fk.error().Message(), "FOREIGN KEY constraint failed");
  // The refused "cursor" row left nothing behind, so the list still holds just "claude".
  EXPECT_EQ(R<db::RulesetQueries>().ListClientDefaultRulesets(ctx_)->size(), 1u);
  ASSERT_TRUE(q.DeleteClientDefaultRuleset(ctx_, "claude"));
  EXPECT_TRUE(R<db::RulesetQueries>().ListClientDefaultRulesets(ctx_)->empty());
}

// Covers the command and path filters, whose add calls ignore a duplicate where InsertRuleset
// would report one.
class NativeFiltersTest : public corvd::testing::StoreTest {};

TEST_F(NativeFiltersTest, CommandFilters) {
  AddRuleset("r", "work");
  auto q = W<db::NativeToolFilterQueries>();
  EXPECT_FALSE(R<db::NativeToolFilterQueries>().ListCommandFilters(ctx_, "r")->has_value());
  ASSERT_TRUE(q.AddCommandFilter(ctx_, "1", "r", "git"));
  ASSERT_TRUE(q.AddCommandFilter(ctx_, "2", "r", "git"));  // already allowed: no change, no error
  ASSERT_TRUE(q.AddCommandFilter(ctx_, "3", "corvendal-default", "git"));
  ASSERT_TRUE(q.AddCommandFilter(ctx_, "4", "r", "cargo"));
  // Four adds make three rows. A command is unique within its ruleset, so "git" may appear once
  // under 'r' and once under the seeded ruleset.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM native_tool_command_filters"), 3);
  EXPECT_EQ(Text("SELECT id FROM native_tool_command_filters WHERE ruleset_id='r' AND command='git'"), "1");
  // The list is sorted by command: "cargo" was added after "git" but comes first.
  EXPECT_EQ(R<db::NativeToolFilterQueries>().ListCommandFilters(ctx_, "r").value(),
            (std::vector<std::string>{"cargo", "git"}));
  auto fk = q.AddCommandFilter(ctx_, "5", "nope", "git");
  ASSERT_FALSE(fk);
  EXPECT_EQ(fk.error().Message(), "FOREIGN KEY constraint failed");
  ASSERT_TRUE(q.DeleteCommandFilter(ctx_, "r", "git"));
  // Deleting a filter that is already gone succeeds, so callers need not check for it first.
  ASSERT_TRUE(q.DeleteCommandFilter(ctx_, "r", "git"));
  EXPECT_EQ(R<db::NativeToolFilterQueries>().ListCommandFilters(ctx_, "r").value(),
            (std::vector<std::string>{"cargo"}));
}

TEST_F(NativeFiltersTest, PathFilters) {
  AddRuleset("r1", "one");
  AddRuleset("r2", "two");
  auto q = W<db::NativeToolFilterQueries>();
  ASSERT_TRUE(q.AddPathFilter(ctx_, "p2", "r1", "/work/b"));
  ASSERT_TRUE(q.AddPathFilter(ctx_, "p1", "r1", "/work/a"));
  ASSERT_TRUE(q.AddPathFilter(ctx_, "px", "r1", "/work/a"));
  ASSERT_TRUE(q.AddPathFilter(ctx_, "p3", "r2", "/other"));
  auto list = R<db::NativeToolFilterQueries>().ListPathFilters(ctx_, "r1");
  ASSERT_TRUE(list && *list);
  // The second add of "/work/a" under the id "px" was ignored, which leaves two rows for r1, and
  // the one on r2 is filtered out.
  ASSERT_EQ((*list)->size(), 2u);
  // p2 was inserted before p1, so the list does not follow insertion order.
  EXPECT_EQ((**list)[0].id, "p1");
  EXPECT_EQ((**list)[0].path, "/work/a");
  // Only the closing 'Z' of the timestamp is checked, since its value depends on the clock.
  EXPECT_EQ((**list)[0].created_at.back(), 'Z');
  // Paths go by id, whatever their ruleset.
  ASSERT_TRUE(q.DeletePathFilter(ctx_, "p3"));
  // Once its last path is gone the ruleset yields an empty optional again.
  EXPECT_FALSE(R<db::NativeToolFilterQueries>().ListPathFilters(ctx_, "r2")->has_value());
}

}  // namespace
}  // namespace corvd::db
