// Tool-list shaping: first sentences, the description limit, the lazy threshold, the schema
// tool's answers over a real schema cache, and the optimizer's settings per ruleset.
#include <gtest/gtest.h>

#include "optimizer/schema_cache.hpp"
#include "optimizer/token_optimizer.hpp"
#include "optimizer/tool_list_shaping.hpp"
#include "support/store.hpp"
#include "support/tools.hpp"

using namespace corvd;
using corvd::testing::MakeTool;

namespace {

std::vector<mcp::Tool> Tools(std::size_t n, std::size_t descBytes = 10) {
  std::vector<mcp::Tool> tools;
  for (std::size_t i = 0; i < n; ++i) tools.push_back(MakeTool("t" + std::to_string(i), std::string(descBytes, 'd')));
  return tools;
}

TEST(ToolLists, FirstSentence) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"Reads a file. Returns its text.", "Reads a file"},
      {"  padded. x  ", "padded"},
      {std::string(119, 'a').append(". rest"), std::string(119, 'a')},
      {std::string(120, 'a').append(". rest"), std::string(120, 'a')},
      {std::string(130, 'b'), std::string(120, 'b')},
      {"no sentence end.", "no sentence end."},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(optimizer::firstSentence(c.in), c.out) << c.in;
}

TEST(ToolLists, DescriptionLimit) {
  const std::string ellipsis = "\xE2\x80\xA6";
  std::string spaced(201, 'x');
  spaced[150] = ' ';
  struct Case {
    std::string name, desc;
    int64_t limit;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"cut at the last blank", spaced, 200, std::string(150, 'x') + ellipsis},
      {"no blank: cut at the limit", std::string(201, 'y'), 200, std::string(200, 'y') + ellipsis},
      {"at the limit: kept", std::string(200, 'z'), 200, std::string(200, 'z')},
      {"limit 0 cuts nothing", std::string(300, 'q'), 0, std::string(300, 'q')},
      {"blank at position 0 does not count", " " + std::string(20, 'w'), 10, " " + std::string(9, 'w') + ellipsis},
  };
  for (const auto& c : cases) {
    auto out = optimizer::TruncateDescriptions({MakeTool("t", c.desc)}, c.limit);
    EXPECT_EQ(out[0].Description(), c.out) << c.name;
  }
  // A cut inside a multi-byte character still writes valid JSON (the broken byte becomes U+FFFD).
  auto cut = optimizer::TruncateDescriptions({MakeTool("t", "ééééé")}, 3);
  EXPECT_TRUE(base::json::Parse(optimizer::ToolListJSON(cut)));
  // The read-more tool's description is cut too under a low limit.
  auto rm = optimizer::TruncateDescriptions({optimizer::ReadMoreTool()}, 60);
  EXPECT_TRUE(rm[0].Description().ends_with(ellipsis));
}

TEST(ToolLists, LazyThreshold) {
  optimizer::TokenOptimizerSettings s;
  s.LazyLoadingEnabled = true;
  s.LazyToolThreshold = 20;
  EXPECT_TRUE(optimizer::ShouldLazyLoad(Tools(20), s));
  EXPECT_FALSE(optimizer::ShouldLazyLoad(Tools(19), s));
  // 19 tools whose list JSON is 19,999 and 20,000 bytes long.
  auto sized = [](std::size_t total) {
    auto tools = Tools(19);
    const std::size_t base = optimizer::ToolListJSON(tools).size();
    tools[0].SetDescription(std::string(10 + total - base, 'd'));
    EXPECT_EQ(optimizer::ToolListJSON(tools).size(), total);
    return tools;
  };
  EXPECT_FALSE(optimizer::ShouldLazyLoad(sized(19999), s));
  EXPECT_TRUE(optimizer::ShouldLazyLoad(sized(20000), s));
  s.LazyLoadingEnabled = false;
  EXPECT_FALSE(optimizer::ShouldLazyLoad(Tools(50), s));
}

TEST(ToolLists, RewriteKeepsNameAndFirstSentenceAndAppendsTheSchemaTool) {
  auto tools = optimizer::RewriteTools({MakeTool("read", "Reads a file. More.", R"({"type":"object","x":1})")});
  ASSERT_EQ(tools.size(), 2u);
  EXPECT_EQ(base::json::Marshal(tools[0].Json()),
            R"({"name":"read","description":"Reads a file","inputSchema":{"type":"object","properties":{}}})");
  EXPECT_EQ(tools[1].Name(), "corvd_get_tool_schema");
}

TEST(ToolLists, TheSyntheticToolsArgumentsReadAsTheyCame) {
  struct Case {
    std::string args;
    std::string toolName, responseId;
    int64_t page;
  } cases[] = {
      {R"({"tool_name":"read","response_id":"r1","page":2})", "read", "r1", 2},
      {R"({"page":2.9})", "", "", 2},
      {R"({"tool_name":7,"response_id":null,"page":"3"})", "", "", 0},
      {R"({})", "", "", 0},
  };
  for (const auto& c : cases) {
    const auto args = optimizer::ReadSyntheticToolArgs(base::json::Parse(c.args)->as_object());
    EXPECT_EQ(args.toolName, c.toolName) << c.args;
    EXPECT_EQ(args.responseId, c.responseId) << c.args;
    EXPECT_EQ(args.page, c.page) << c.args;
  }
}

class SchemaCacheTest : public corvd::testing::StoreTest {};

TEST_F(SchemaCacheTest, SchemaToolAnswers) {
  optimizer::SchemaCache cache(db_.get());
  std::vector<mcp::Tool> tools = {MakeTool("a", "A", R"({"type":"object"})"), MakeTool("held", "H")};
  ASSERT_TRUE(cache.UpsertCache("srv", tools, 3600));
  EXPECT_EQ(Text("SELECT schema_hash FROM tool_schema_cache WHERE server_id = 'srv'"),
            optimizer::sha256Hash(optimizer::ToolListJSON(tools)));
  EXPECT_EQ(Int("SELECT tool_count FROM tool_schema_cache"), 2);

  auto visible = [](std::string_view t) { return t != "held"; };
  struct Case {
    const optimizer::SchemaCache* cache;
    std::string server, tool, text;
  };
  const std::vector<Case> cases = {
      {&cache, "srv", "a",
       "{\n  \"name\": \"a\",\n  \"description\": \"A\",\n  \"inputSchema\": {\n    \"type\": \"object\"\n  }\n}"},
      {&cache, "srv", "held", R"(Tool "held" not found in schema cache for server "srv".)"},
      {&cache, "srv", "", R"(Tool "" not found in schema cache for server "srv".)"},
      {&cache, "other", "a", R"(Schema cache miss for server "other". The cache may have expired.)"},
      {nullptr, "srv", "a", "Schema cache not available."},
  };
  for (const auto& c : cases) {
    auto r = optimizer::GetToolSchemaResult(c.cache, c.server, c.tool, visible);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Texts().at(0), c.text) << c.tool;
    EXPECT_FALSE(r->IsError());
  }
  // Expired or deleted rows are misses.
  Exec("UPDATE tool_schema_cache SET expires_at = '2000-01-01 00:00:00'");
  EXPECT_FALSE(cache.GetCache("srv"));
  ASSERT_TRUE(cache.UpsertCache("srv", tools, 3600));
  cache.InvalidateCache("srv");
  EXPECT_FALSE(cache.GetCache("srv"));
  // A stored text that does not parse fails the lookup.
  ASSERT_TRUE(cache.UpsertCache("srv", tools, 3600));
  Exec("UPDATE tool_schema_cache SET full_json = '{broken'");
  auto broken = optimizer::GetToolSchemaResult(&cache, "srv", "a");
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().Message().starts_with("parse cached tools: ")) << broken.error().Message();
}

TEST_F(SchemaCacheTest, Stats) {
  optimizer::SchemaCache cache(db_.get());
  EXPECT_EQ(cache.GetStatValue(ctx_, "srv", "hits"), 0);
  cache.IncrStat(ctx_, "srv", "hits");
  cache.IncrStat(ctx_, "srv", "hits");
  EXPECT_EQ(cache.GetStatValue(ctx_, "srv", "hits"), 2);
  EXPECT_EQ(Text("SELECT value FROM settings WHERE key = 'topt_stat_srv_hits'"), "2");
}

TEST_F(SchemaCacheTest, SettingsComeFromTheLinkedPolicyAndStayCachedUntilDropped) {
  AddRuleset("rs", "RS");
  Exec(
      "INSERT INTO token_optimizer_policies (id, name, budget_enabled, budget_tokens, toon_enabled) "
      "VALUES ('p1', 'P', 7, 1500, 1)");
  optimizer::TokenOptimizer opt;
  opt.SetDatabase(db_.get());
  EXPECT_FALSE(opt.Settings("rs").BudgetEnabled);  // no link yet: defaults, cached
  Exec("UPDATE rulesets SET token_optimizer_policy_id = 'p1' WHERE id = 'rs'");
  EXPECT_FALSE(opt.Settings("rs").BudgetEnabled);
  opt.InvalidateSettings("rs");
  auto s = opt.Settings("rs");
  EXPECT_TRUE(s.BudgetEnabled);  // any non-zero integer is on
  EXPECT_EQ(s.BudgetTokens, 1500);
  EXPECT_TRUE(s.ToonEnabled);
  EXPECT_EQ(s.LazyToolThreshold, 20);  // the column default
  Exec("UPDATE token_optimizer_policies SET budget_tokens = 2000");
  opt.ClearSettings();
  EXPECT_EQ(opt.Settings("rs").BudgetTokens, 2000);
  EXPECT_FALSE(opt.Settings("").BudgetEnabled);  // the empty ruleset: defaults
}

}  // namespace
