#include "policy/resolver.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/store.hpp"

using namespace corvd;
using policy::RulesetResolver;
namespace fs = std::filesystem;

namespace {

constexpr const char* kDefaultRuleset = "00000000-0000-0000-0000-000000000000";

class ResolverTest : public corvd::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    AddRuleset("r-team", "team");
    AddRuleset("r-strict", "strict");
    AddRuleset("r-marker", "marker");
    AddRuleset("r-old", "old");
  }
  // Loads names, defaults, project paths and bindings as the start-up does.
  void Load(RulesetResolver& r) {
    auto st = r.LoadFromDB(ctx_, db_->Read());
    ASSERT_TRUE(st) << st.error().Message();
    auto b = r.LoadBindingsFromDB(ctx_, db_->Read());
    ASSERT_TRUE(b) << b.error().Message();
  }
  void AddProject(const std::string& id, const std::string& path, const std::string& defaultRuleset) {
    Exec("INSERT INTO project_paths (id, path, ruleset_id, status) VALUES (?, ?, ?, 'active')", id, path,
         std::string(kDefaultRuleset));
    if (!defaultRuleset.empty())
      Exec("INSERT INTO project_rulesets (id, project_path_id, ruleset_id, is_default) VALUES (?, ?, ?, 1)", id + "-d",
           id, defaultRuleset);
  }
  void AddBindingRow(const std::string& id, const std::string& path, const std::string& ruleset, int required) {
    Exec(
        "INSERT INTO project_ruleset_bindings (id, path, ruleset_id, ruleset_name, required, loaded_at) "
        "VALUES (?, ?, ?, '', ?, '2024-01-01T00:00:00Z')",
        id, path, ruleset, static_cast<int64_t>(required));
  }
  // Writes a marker file under folder/<dirName>/ruleset.
  std::string Marker(const std::string& folder, const std::string& content, const std::string& dirName = ".corvd") {
    fs::create_directories(fs::path(folder) / dirName);
    std::ofstream(fs::path(folder) / dirName / "ruleset") << content;
    return folder;
  }
  std::string Dir(const std::string& rel) {
    auto p = dir_ / rel;
    fs::create_directories(p);
    return p.string();
  }
};

TEST_F(ResolverTest, BindingsAndProjectPaths) {
  AddProject("p-w", "/w", "r-team");
  AddProject("p-wp", "/w/p", "r-strict");
  AddProject("p-bare", "/bare", "");
  AddBindingRow("b-x", "/x", "r-old", 0);
  RulesetResolver r;
  Load(r);
  r.AddBinding("b-w", "/w", "r-marker", false);

  struct Case {
    const char* dir;
    const char* want;
  } cases[] = {
      {"/w/p/q", "r-marker"},  // a binding comes before any project, whatever its depth
      {"/x/y", "r-old"},       // a binding loaded from the store
  };
  for (const auto& c : cases) EXPECT_EQ(r.Resolve(c.dir, ""), c.want) << c.dir;

  r.RemoveBinding("b-w");
  struct Case2 {
    const char* dir;
    const char* want;
  } projects[] = {
      {"/w/p/q", "r-strict"},  // the longest project path wins
      {"/w/pq", "r-team"},     // "/w/p" needs a "/" after it
      {"/w", "r-team"},
      {"/w/p", "r-strict"},
      {"/bare/x", ""},  // a matched project without a default answers empty...
      {"/other", kDefaultRuleset},
  };
  for (const auto& c : projects) EXPECT_EQ(r.Resolve(c.dir, ""), c.want) << c.dir;

  // ...even with a marker, a client default and a global default at hand.
  Marker(Dir("bare"), "marker\n");
  EXPECT_EQ(r.Resolve("/bare/x", "claude"), "");
}

TEST_F(ResolverTest, RequiredBindingToAnUnknownRuleset) {
  RulesetResolver r;
  Load(r);
  r.AddBinding("b1", "/req", "r-deleted", true);
  r.AddBinding("b2", "/opt", "r-deleted", false);
  r.AddBinding("b3", "/known", "r-team", true);
  EXPECT_EQ(r.Resolve("/req/a", ""), policy::kRequiredMissing);
  EXPECT_EQ(r.Resolve("/opt/a", ""), "r-deleted");
  EXPECT_EQ(r.Resolve("/known", ""), "r-team");
  // A ruleset created after the load is not known either.
  AddRuleset("r-new", "new");
  r.AddBinding("b4", "/new", "r-new", true);
  EXPECT_EQ(r.Resolve("/new", ""), policy::kRequiredMissing);
  // A binding without a ruleset lets resolution go on.
  r.AddBinding("b5", "/empty", "", false);
  EXPECT_EQ(r.Resolve("/empty/x", ""), kDefaultRuleset);
}

TEST_F(ResolverTest, MarkersFoundWalkingUp) {
  RulesetResolver r;
  Load(r);
  std::string root = Dir("proj");
  Marker(root, "  marker \n");
  std::string deep = Dir("proj/a/b");
  EXPECT_EQ(r.Resolve(deep, ""), "r-marker");
  EXPECT_EQ(r.Resolve(deep + "/", ""), "r-marker");  // cleaned before the walk
  EXPECT_EQ(r.Resolve(deep + "/../b", ""), "r-marker");

  // An unknown name in .corvd lets the .quillmere marker of the same folder decide.
  std::string mixed = Dir("mixed");
  Marker(mixed, "no-such-ruleset");
  Marker(mixed, "old\n", ".quillmere");
  EXPECT_EQ(r.Resolve(mixed + "/sub", ""), "r-old");

  // An empty marker is no marker.
  std::string blank = Dir("blank");
  Marker(blank, " \n\t");
  EXPECT_EQ(r.Resolve(blank, ""), kDefaultRuleset);

  // A relative folder skips the walk but still goes on to the defaults.
  EXPECT_EQ(r.Resolve("proj/a", ""), kDefaultRuleset);
  EXPECT_EQ(r.walkForRuleset("proj/a"), "");
}

TEST_F(ResolverTest, AFifoNamedLikeAMarkerIsSkipped) {
  RulesetResolver r;
  Load(r);
  std::string folder = Dir("fifo");
  fs::create_directories(fs::path(folder) / ".corvd");
  ASSERT_EQ(::mkfifo((fs::path(folder) / ".corvd" / "ruleset").c_str(), 0600), 0);
  EXPECT_EQ(r.Resolve(folder, ""), kDefaultRuleset);
}

TEST_F(ResolverTest, ClientAndGlobalDefaults) {
  ASSERT_TRUE(W<db::RulesetQueries>().UpsertClientDefaultRuleset(ctx_, "claude", "r-team"));
  // The key rule forbids an empty ruleset here; older stores may hold one all the same.
  Exec("PRAGMA foreign_keys = OFF");
  ASSERT_TRUE(W<db::RulesetQueries>().UpsertClientDefaultRuleset(ctx_, "cursor", ""));
  Exec("PRAGMA foreign_keys = ON");
  RulesetResolver r;
  Load(r);
  EXPECT_EQ(r.Resolve("", "claude"), "r-team");
  EXPECT_EQ(r.Resolve("", "cursor"), kDefaultRuleset);  // an empty client default falls through
  EXPECT_EQ(r.Resolve("", ""), kDefaultRuleset);
  EXPECT_EQ(r.GlobalDefault(), kDefaultRuleset);

  // No ruleset marked default and nothing else: the empty ruleset id.
  Exec("UPDATE rulesets SET is_default = 0");
  RulesetResolver bare;
  Load(bare);
  EXPECT_EQ(bare.Resolve("/nowhere", ""), "");
  EXPECT_EQ(bare.GlobalDefault(), "");
}

TEST_F(ResolverTest, SettersKeepTheListsInStep) {
  RulesetResolver r;
  Load(r);
  r.AddBinding("b1", "/a", "r-team", false);
  r.AddBinding("b1", "/a", "r-old", false);  // same id: replaced, not added
  EXPECT_EQ(r.Resolve("/a/x", ""), "r-old");
  r.RemoveBinding("unknown");
  EXPECT_EQ(r.Resolve("/a/x", ""), "r-old");
  r.RemoveBinding("b1");
  EXPECT_EQ(r.Resolve("/a/x", ""), kDefaultRuleset);

  r.AddProjectPath("p1", "/proj", "r-team");
  r.AddProjectPath("p2", "/proj/deep", "r-old");
  EXPECT_EQ(r.Resolve("/proj/deep/x", ""), "r-old");
  r.UpdateProjectPathRuleset("p2", "r-strict");
  EXPECT_EQ(r.Resolve("/proj/deep/x", ""), "r-strict");
  r.AddProjectPath("p2", "/elsewhere", "r-strict");  // same id: path replaced
  EXPECT_EQ(r.Resolve("/proj/deep/x", ""), "r-team");
  r.RemoveProjectPath("p1");
  EXPECT_EQ(r.Resolve("/proj/deep/x", ""), kDefaultRuleset);
  r.UpdateProjectPathRuleset("unknown", "r-team");
  r.RemoveProjectPath("unknown");
}

TEST_F(ResolverTest, NamesAndClientDefaultsFollowTheirSetters) {
  RulesetResolver r;
  Load(r);
  std::string folder = Marker(Dir("named"), "fresh\n");
  EXPECT_EQ(r.Resolve(folder, ""), kDefaultRuleset);
  r.UpdateRuleset("r-new", "fresh");
  EXPECT_EQ(r.Resolve(folder, ""), "r-new");
  // A rename: the old name no longer resolves, the new one does.
  r.UpdateRuleset("r-new", "renamed");
  EXPECT_EQ(r.Resolve(folder, ""), kDefaultRuleset);
  Marker(folder, "renamed");
  EXPECT_EQ(r.Resolve(folder, ""), "r-new");
  r.RemoveRuleset("r-new");
  EXPECT_EQ(r.Resolve(folder, ""), kDefaultRuleset);
  r.RemoveRuleset("unknown");

  r.SetClientDefault("claude", "r-team");
  EXPECT_EQ(r.Resolve("/nowhere", "claude"), "r-team");
  r.SetClientDefault("claude", "r-old");
  EXPECT_EQ(r.Resolve("/nowhere", "claude"), "r-old");
  EXPECT_EQ(r.Resolve(folder, "claude"), "r-old");  // the marker's name is gone: the client's default decides
  r.RemoveClientDefault("claude");
  r.RemoveClientDefault("claude");
  EXPECT_EQ(r.Resolve("/nowhere", "claude"), kDefaultRuleset);
}

TEST_F(ResolverTest, DetectedFoldersOncePerProcess) {
  RulesetResolver r;
  Load(r);
  EXPECT_TRUE(r.CheckAndMarkDetected("/w"));
  EXPECT_FALSE(r.CheckAndMarkDetected("/w"));
  Load(r);  // the set survives a reload
  EXPECT_FALSE(r.CheckAndMarkDetected("/w"));
  EXPECT_TRUE(r.CheckAndMarkDetected("/w/x"));
}

TEST_F(ResolverTest, LoadErrorsNameTheirStep) {
  RulesetResolver r;
  Exec("DROP TABLE project_ruleset_bindings");
  auto st = r.LoadBindingsFromDB(ctx_, db_->Read());
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("resolver: list project bindings: ")) << st.error().Message();

  Exec("DROP TABLE project_rulesets");
  auto st2 = r.LoadFromDB(ctx_, db_->Read());
  ASSERT_FALSE(st2);
  EXPECT_TRUE(st2.error().Message().starts_with("resolver: list project paths: ")) << st2.error().Message();
  // The steps before the failure took effect.
  EXPECT_EQ(r.GlobalDefault(), kDefaultRuleset);
}

TEST(PathRules, CoversAndClean) {
  EXPECT_TRUE(policy::PathCovers("/w", "/w"));
  EXPECT_TRUE(policy::PathCovers("/w", "/w/x"));
  EXPECT_FALSE(policy::PathCovers("/w", "/wx"));
  EXPECT_FALSE(policy::PathCovers("", "/w"));
  EXPECT_FALSE(policy::PathCovers("/W", "/w"));  // case counts
  EXPECT_EQ(policy::CleanPath("/a//b/./c/../d/"), "/a/b/d");
  EXPECT_EQ(policy::CleanPath("/../x"), "/x");
  EXPECT_EQ(policy::CleanPath("/"), "/");
  EXPECT_EQ(policy::CleanPath("a/../../b"), "../b");
}

}  // namespace
