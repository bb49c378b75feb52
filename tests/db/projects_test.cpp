// Projects, their attached rulesets, the default switch and the pointer bindings.
#include <gtest/gtest.h>

#include "base/json.hpp"
#include "db/test_store.hpp"

namespace corvd::db {
namespace {

// Checks projects stored by folder path, the rulesets attached to them, and the bindings that tie
// a path to a ruleset. Most tests create rulesets and projects through the fixture's helpers,
// change them through the project queries or SetProjectDefault, and compare compact text made from
// the lists. Parents have to exist before their children, since foreign keys guard the references.
// The constant is the ruleset a test project gets when none is given, so its row must already be
// in the store.
constexpr std::string_view kDefault = "00000000-0000-0000-0000-000000000000";

class ProjectTest : public corvd::testing::StoreTest {
 protected:
  // Takes the status before the ruleset so that the ruleset can be left out, whereas the query
  // takes them the other way round. ASSERT_TRUE leaves just this helper when it fails; the calling
  // test goes on with the failure recorded.
  void Project(std::string_view id, std::string_view path, std::string_view status,
               std::string_view ruleset = kDefault) {
    auto st = W<db::ProjectQueries>().InsertProjectPath(ctx_, id, path, ruleset, status);
    ASSERT_TRUE(st) << st.error().Message();
  }
  // Derives the name from the id, r1 becoming rs-r1, so that different ids also get different
  // names.
  void Ruleset(std::string_view id) {
    ASSERT_TRUE(W<db::RulesetQueries>().InsertRuleset(ctx_, id, "rs-" + std::string(id)));
  }
  // Joins the paths with commas in list order. An empty path adds nothing after its comma, so "/a"
  // followed by the empty path gives "/a,".
  std::string Paths() {
    auto rows = R<db::ProjectQueries>().ListProjectPaths(ctx_);
    EXPECT_TRUE(rows);
    std::string out;
    if (rows && *rows)
      for (const auto& r : **rows) out += (out.empty() ? "" : ",") + r.path;
    return out;
  }
  // Writes one project's attachments as ruleset ids in list order, with a star after the default.
  // For example, r1 as default beside r2 reads "r1*,r2". Order and default can thus be checked in
  // one comparison.
  std::string Attachments(std::string_view project) {
    auto rows = R<db::ProjectQueries>().ListProjectRulesetsByPath(ctx_, project);
    EXPECT_TRUE(rows);
    std::string out;
    if (rows && *rows)
      for (const auto& r : **rows) out += (out.empty() ? "" : ",") + r.ruleset_id + (r.is_default ? "*" : "");
    return out;
  }
};

TEST_F(ProjectTest, LongestPathFirstAndRejectedHidden) {
  Project("p-a", "/a", "active");
  Project("p-ab", "/a/b", "draft");
  // The rejected project has the longest path of all, so it would lead the list if it were not
  // left out.
  Project("p-abc", "/a/b/c", "rejected");
  Project("p-xyz", "/xyz", "active");
  Project("global", "", "active");
  // Matching a working folder against the list meets the most specific project first.
  std::string paths = Paths();
  // "/a/b" and "/xyz" both have four characters, so this also pins which of the two comes first
  // when lengths are equal.
  EXPECT_TRUE(paths.starts_with("/a/b,")) << paths;
  EXPECT_TRUE(paths.ends_with(",")) << paths;  // the global default's empty path comes last
  EXPECT_EQ(paths.find("/a/b/c"), std::string::npos);
  auto rows = R<db::ProjectQueries>().ListProjectPaths(ctx_);
  ASSERT_TRUE(rows && *rows);
  std::string firstMatch;
  for (const auto& r : **rows) {
    // Both "/a" and "/a/b" are prefixes of the folder, and the first hit wins, so the answer
    // depends on the list order. The empty path is a prefix of any text and has to be skipped.
    if (!r.path.empty() && std::string_view("/a/b/src").starts_with(r.path)) {
      firstMatch = r.id;
      break;
    }
  }
  EXPECT_EQ(firstMatch, "p-ab");

  // A rejected project is hidden from the list but can still be read by its id.
  auto rejected = R<db::ProjectQueries>().GetProjectPath(ctx_, "p-abc");
  ASSERT_TRUE(rejected);
  EXPECT_EQ(rejected->status, "rejected");
  // A project whose client was not recorded reads back as an empty string.
  EXPECT_EQ(rejected->detected_by_client, "");
  EXPECT_TRUE(IsNoRows(R<db::ProjectQueries>().GetProjectPath(ctx_, "nope").error()));

  ASSERT_TRUE(W<db::ProjectQueries>().UpdateProjectPathProvenance(ctx_, NullString::Of("claude"), NullString::Of("srv"),
                                                                  "p-a"));
  ASSERT_TRUE(W<db::ProjectQueries>().UpdateProjectPathStatus(ctx_, "active", "p-ab"));
  auto a = R<db::ProjectQueries>().GetProjectPath(ctx_, "p-a");
  ASSERT_TRUE(a);
  std::string json = base::json::MarshalValue(*a);
  EXPECT_TRUE(json.starts_with(
      R"({"id":"p-a","path":"/a","ruleset_id":"00000000-0000-0000-0000-000000000000","status":"active",)"))
      << json;
  // The two provenance fields appear as plain strings, not as objects with a validity flag. Only
  // the beginning and the end of the text are compared.
  EXPECT_TRUE(json.ends_with(R"("detected_by_client":"claude","detected_by_server_id":"srv"})")) << json;
}

TEST_F(ProjectTest, ConstraintsOfTheProjectTables) {
  Project("p1", "/p", "active");
  // Holds the outcome of a call that has already run: the inserts happen while the array is being
  // built, not in the loop that checks them.
  struct Case {
    std::string name;
    base::Status got;
    std::string want;
  };
  Ruleset("r1");
  // This attachment must exist before the array is built, because the last case repeats it under
  // another id.
  ASSERT_TRUE(W<db::ProjectQueries>().InsertProjectRuleset(ctx_, "a1", "p1", "r1", 1));
  // Each case breaks one rule and keeps the rest valid. The same-path case has a new id, and the
  // status and ruleset cases use paths not taken yet, so the expected constraint is the one that
  // answers.
  const Case cases[] = {
      {"same path", W<db::ProjectQueries>().InsertProjectPath(ctx_, "p2", "/p", kDefault, "active"),
       "UNIQUE constraint failed: project_paths.path"},
      {"unknown status", W<db::ProjectQueries>().InsertProjectPath(ctx_, "p3", "/q", kDefault, "maybe"),
       "CHECK constraint failed"},
      {"unknown ruleset", W<db::ProjectQueries>().InsertProjectPath(ctx_, "p4", "/r", "nope", "active"),
       "FOREIGN KEY constraint failed"},
      {"attached twice", W<db::ProjectQueries>().InsertProjectRuleset(ctx_, "a2", "p1", "r1", 0),
       "UNIQUE constraint failed: project_rulesets.project_path_id, project_rulesets.ruleset_id"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.got) << c.name;
    // Looks for the wanted text inside the message instead of comparing the whole, so whatever
    // SQLite adds to a CHECK failure does not matter.
    EXPECT_NE(c.got.error().Message().find(c.want), std::string::npos) << c.name << ": " << c.got.error().Message();
  }
  // A ruleset that a project row names cannot be deleted; one only attached can, taking its attachment.
  Ruleset("r2");
  Project("p5", "/s", "active", "r2");
  auto restricted = W<db::RulesetQueries>().DeleteRuleset(ctx_, "r2");
  ASSERT_FALSE(restricted);
  EXPECT_EQ(restricted.error().Message(), "FOREIGN KEY constraint failed");
  // r1 is merely attached to p1, whose own row names the default ruleset, so nothing holds r1 back
  // and attachment a1 disappears with it.
  ASSERT_TRUE(W<db::RulesetQueries>().DeleteRuleset(ctx_, "r1"));
  EXPECT_EQ(R<db::ProjectQueries>().CountProjectRulesets(ctx_, "p1").value(), 0);
}

TEST_F(ProjectTest, SweepAndDelete) {
  Project("old-draft", "/old-draft", "draft");
  Project("new-draft", "/new-draft", "draft");
  Project("old-active", "/old-active", "active");
  Project("global", "", "active");
  Exec("UPDATE project_paths SET last_seen_at = datetime('now', '-25 hours') WHERE id = 'old-draft'");
  // The drafts last seen 25 and 23 hours ago enclose the expiry limit from both sides: the first
  // must go and the second must stay.
  Exec("UPDATE project_paths SET last_seen_at = datetime('now', '-23 hours') WHERE id = 'new-draft'");
  // A year without being seen does not matter here, since the sweep removes drafts and this
  // project is active.
  Exec("UPDATE project_paths SET last_seen_at = datetime('now', '-365 days') WHERE id = 'old-active'");
  ASSERT_TRUE(W<db::ProjectQueries>().SweepExpiredDrafts(ctx_));
  EXPECT_TRUE(IsNoRows(R<db::ProjectQueries>().GetProjectPath(ctx_, "old-draft").error()));
  EXPECT_TRUE(R<db::ProjectQueries>().GetProjectPath(ctx_, "new-draft"));
  EXPECT_TRUE(R<db::ProjectQueries>().GetProjectPath(ctx_, "old-active"));

  // Seeing the folder again refreshes it by path.
  Exec("UPDATE project_paths SET last_seen_at = '2000-01-01 00:00:00' WHERE id = 'new-draft'");
  // Finds the project by its path, not by its id as the status update does.
  ASSERT_TRUE(W<db::ProjectQueries>().UpdateProjectPathLastSeen(ctx_, "/new-draft"));
  // The comparison gives 1 if the stamp lies within the last minute; the year 2000 stamp set
  // before would give 0.
  EXPECT_EQ(Int("SELECT last_seen_at > datetime('now', '-1 minutes') FROM project_paths WHERE id = 'new-draft'"), 1);

  // The global default project is never deleted; others take their attachments with them.
  ASSERT_TRUE(W<db::ProjectQueries>().DeleteProjectPath(ctx_, "global"));
  // The delete call above succeeded and the row is still there, so success does not mean that a
  // project was removed.
  EXPECT_TRUE(R<db::ProjectQueries>().GetProjectPath(ctx_, "global"));
  ASSERT_TRUE(W<db::ProjectQueries>().InsertProjectRuleset(ctx_, "att", "old-active", kDefault, 1));
  ASSERT_TRUE(W<db::ProjectQueries>().DeleteProjectPath(ctx_, "old-active"));
  EXPECT_EQ(Int("SELECT COUNT(*) FROM project_rulesets WHERE id = 'att'"), 0);
}

TEST_F(ProjectTest, DefaultMovesInOneTransaction) {
  Project("p1", "/p", "active");
  Project("p2", "/q", "active");
  Ruleset("r1");
  Ruleset("r2");
  ASSERT_TRUE(W<db::ProjectQueries>().InsertProjectRuleset(ctx_, "a1", "p1", "r1", 1));
  // Moves the first attachment an hour back, because two inserts within one second could carry
  // equal times and leave their order open.
  Exec("UPDATE project_rulesets SET added_at = datetime('now', '-1 hours') WHERE id = 'a1'");
  ASSERT_TRUE(W<db::ProjectQueries>().InsertProjectRuleset(ctx_, "a2", "p1", "r2", 0));
  // The second project has the same ruleset as its default, so a switch that ignored the project
  // would show up here.
  ASSERT_TRUE(W<db::ProjectQueries>().InsertProjectRuleset(ctx_, "a3", "p2", "r1", 1));
  EXPECT_EQ(Attachments("p1"), "r1*,r2");
  EXPECT_EQ(R<db::ProjectQueries>().GetProjectDefaultRuleset(ctx_, "p1")->ruleset_id, "r1");

  // The switch has two steps in one transaction: clear the project's current default, then set the
  // flag on the named attachment.
  ASSERT_TRUE(SetProjectDefault(ctx_, db_->Write(), "p1", "r2"));
  // r2 was added later than r1 and still leads, so the default goes before the time of adding.
  EXPECT_EQ(Attachments("p1"), "r2*,r1");
  EXPECT_EQ(R<db::ProjectQueries>().GetProjectDefaultRuleset(ctx_, "p1")->ruleset_id, "r2");
  EXPECT_EQ(Attachments("p2"), "r1*");  // other projects keep theirs

  auto all = R<db::ProjectQueries>().ListAllProjectRulesets(ctx_);
  ASSERT_TRUE(all && *all);
  std::string order;
  for (const auto& r : **all) order += r.id + " ";
  // The attachments of p1 come before those of p2. Within p1 the default a2 precedes the older a1,
  // the same order as in the list for one project.
  EXPECT_EQ(order, "a2 a1 a3 ");

  // A ruleset that is not attached leaves the project without a default.
  ASSERT_TRUE(SetProjectDefault(ctx_, db_->Write(), "p1", "not-attached"));
  // Clearing took effect while setting found no attachment to mark, and the call still succeeded.
  // With no default left, the time of adding decides, so r1 comes first.
  EXPECT_EQ(Attachments("p1"), "r1,r2");
  EXPECT_TRUE(IsNoRows(R<db::ProjectQueries>().GetProjectDefaultRuleset(ctx_, "p1").error()));

  ASSERT_TRUE(W<db::ProjectQueries>().DeleteProjectRuleset(ctx_, "p1", "r1"));
  EXPECT_EQ(R<db::ProjectQueries>().CountProjectRulesets(ctx_, "p1").value(), 1);

  // A failing step rolls the first one back.
  Exec(
      "CREATE TRIGGER fail_set BEFORE UPDATE OF is_default ON project_rulesets WHEN new.is_default = 1"
      " BEGIN SELECT RAISE(ABORT, 'no'); END");
  // The trigger fires just when the flag becomes 1, so clearing passes and setting aborts. r1 is
  // the default already and is set again on purpose: without the rollback, the cleared flag would
  // stay and the text below would read "r1" without its star.
  auto failed = SetProjectDefault(ctx_, db_->Write(), "p2", "r1");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "no");
  EXPECT_EQ(Attachments("p2"), "r1*");
}

TEST_F(ProjectTest, RulesetServersAreDistinctAndRouted) {
  Project("p1", "/p", "active");
  Ruleset("r1");
  Ruleset("r2");
  ASSERT_TRUE(W<db::ProjectQueries>().InsertProjectRuleset(ctx_, "a1", "p1", "r1", 1));
  ASSERT_TRUE(W<db::ProjectQueries>().InsertProjectRuleset(ctx_, "a2", "p1", "r2", 0));
  for (auto [id, route] : {std::pair{"zeta", "proxied"}, std::pair{"alpha", "shim"}, std::pair{"direct", "direct"}}) {
    Exec(
        "INSERT INTO servers (id, name, client, config_path, transport, route_status) VALUES (?, ?, 'c', '', 'stdio', "
        "?)",
        id, id, route);
  }
  // zeta is reached through both rulesets and would be listed twice if rows were not made
  // distinct.
  ASSERT_TRUE(W<db::RulesetQueries>().UpsertRulesetServerMode(ctx_, "m1", "r1", "zeta", "read-only"));
  ASSERT_TRUE(W<db::RulesetQueries>().UpsertRulesetServerMode(ctx_, "m2", "r2", "zeta", "full-access"));
  ASSERT_TRUE(W<db::RulesetQueries>().UpsertRulesetServerMode(ctx_, "m3", "r2", "alpha", "no-access"));
  ASSERT_TRUE(W<db::RulesetQueries>().UpsertRulesetServerMode(ctx_, "m4", "r1", "direct", "full-access"));
  auto servers = R<db::ProjectQueries>().ListProjectRulesetServers(ctx_, "p1");
  ASSERT_TRUE(servers && *servers) << (servers ? "" : servers.error().Message());
  // The mode plays no part: alpha is listed despite no-access, while the server routed as direct
  // is missing despite full-access. alpha comes first although its mode was added after those of
  // zeta.
  EXPECT_EQ(
      base::json::MarshalValue(**servers),
      R"([{"id":"alpha","name":"alpha","route_status":"shim"},{"id":"zeta","name":"zeta","route_status":"proxied"}])");
  auto none = R<db::ProjectQueries>().ListProjectRulesetServers(ctx_, "nope");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
}

TEST_F(ProjectTest, PointerBindingsUpsertByPath) {
  Ruleset("r1");
  Ruleset("r2");
  // The first binding leaves the version unset, so that both storing none and replacing none with
  // a value are covered.
  UpsertProjectBindingParams p{.id = "b1",
                               .path = "/proj",
                               .ruleset_id = "r1",
                               .ruleset_name = "team",
                               .required = 0,
                               .ruleset_version = std::nullopt,
                               .version_policy = "flexible",
                               .loaded_at = "2025-03-01T10:00:00+01:00"};
  ASSERT_TRUE(UpsertProjectBinding(ctx_, db_->Write(), p));
  auto got = GetProjectBindingByID(ctx_, db_->Read(), "b1");
  ASSERT_TRUE(got) << got.error().Message();
  // An unset version comes back unset, not as an empty string.
  EXPECT_FALSE(got->RulesetVersion.has_value());

  // A new id with the path of the first binding: the path decides whether a row is inserted or
  // updated.
  UpsertProjectBindingParams again{.id = "b2",
                                   .path = "/proj",
                                   .ruleset_id = "r2",
                                   .ruleset_name = "strict-team",
                                   .required = 1,
                                   .ruleset_version = "3",
                                   .version_policy = "strict",
                                   .loaded_at = "2025-03-02T10:00:00+01:00"};
  ASSERT_TRUE(UpsertProjectBinding(ctx_, db_->Write(), again));
  auto list = ListProjectBindings(ctx_, db_->Read());
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  const auto& b = list->front();
  // The row keeps its first id, so b2 is not stored. The other fields take the new values.
  EXPECT_EQ(b.ID, "b1");
  EXPECT_EQ(b.Path, "/proj");
  EXPECT_EQ(b.RulesetID, "r2");
  EXPECT_EQ(b.RulesetName, "strict-team");
  EXPECT_EQ(b.Required, 1);
  EXPECT_EQ(b.RulesetVersion, std::optional<std::string>("3"));
  EXPECT_EQ(b.VersionPolicy, "strict");
  // The time comes back as the text that was given, with its +01:00 offset, and is not converted
  // to UTC.
  EXPECT_EQ(b.LoadedAt, "2025-03-02T10:00:00+01:00");

  EXPECT_TRUE(IsNoRows(GetProjectBindingByID(ctx_, db_->Read(), "nope").error()));
  // The ruleset exists and the path is new, which leaves the unknown version policy as the cause.
  // The next case turns this round, with a valid policy and an unknown ruleset.
  auto badPolicy = UpsertProjectBinding(
      ctx_, db_->Write(),
      {.id = "b3", .path = "/x", .ruleset_id = "r1", .version_policy = "sometimes", .loaded_at = "t"});
  ASSERT_FALSE(badPolicy);
  EXPECT_NE(badPolicy.error().Message().find("CHECK constraint failed"), std::string::npos);
  auto badRuleset = UpsertProjectBinding(
      ctx_, db_->Write(),
      {.id = "b4", .path = "/y", .ruleset_id = "nope", .version_policy = "flexible", .loaded_at = "t"});
  ASSERT_FALSE(badRuleset);
  EXPECT_EQ(badRuleset.error().Message(), "FOREIGN KEY constraint failed");

  // Deleting the bound ruleset removes the binding.
  ASSERT_TRUE(W<db::RulesetQueries>().DeleteRuleset(ctx_, "r2"));
  // The second upsert moved the binding from r1 to r2, so it is the deletion of r2 that takes it
  // away.
  auto after = ListProjectBindings(ctx_, db_->Read());
  ASSERT_TRUE(after);
  // This list is a plain vector and is empty without rows, unlike the project lists above, which
  // come back as an unset optional.
  EXPECT_TRUE(after->empty());
}

}  // namespace
}  // namespace corvd::db
