// The README scraper: its extraction rules as a table of README fixtures, and its fetches
// against a GitHub stand-in on 127.0.0.1.
#include "mcpregistry/scraper.hpp"

#include <gtest/gtest.h>

#include "base/strings.hpp"
#include "db/queries_registry.hpp"
#include "fake_http.hpp"
#include "mcpregistry/store.hpp"
#include "support/store.hpp"

using namespace corvd;
using namespace corvd::mcpregistry;
using corvd::testing::FakeHTTP;
using corvd::testing::LogLines;

namespace {

std::string Vars(const std::vector<EnvVar>& vars) {
  std::string s;
  for (const auto& v : vars)
    s += v.Name + (v.IsRequired ? "+req" : "") + (v.IsSecret ? "+secret" : "") +
         (v.Description.empty() ? "" : "(" + v.Description + ")") + ";";
  return s;
}

std::string Launch(const std::optional<ReadmeScrapeResult>& r) {
  if (!r) return "<none>";
  return r->Command + " " + base::Join(r->Args, " ");
}

TEST(ReadmeRules, SourceAddresses) {
  using Pair = std::pair<std::string, std::string>;
  EXPECT_EQ(ownerRepoFromSourceURL("https://github.com/acme/tool/"), Pair("acme", "tool"));
  EXPECT_EQ(ownerRepoFromSourceURL("https://github.com/acme/tool.git"), Pair("acme", "tool.git"));
  EXPECT_EQ(ownerRepoFromSourceURL("https://github.com/acme/tool/tree/main/x").second, "tool");
  EXPECT_EQ(ownerRepoFromSourceURL("https://github.com/acme").first, "");
  EXPECT_EQ(ownerRepoFromSourceURL("https://gitlab.com/acme/tool").first, "");
}

TEST(ReadmeRules, LaunchCommands) {
  struct Case {
    std::string name, readme, want;
  };
  const Case cases[] = {
      {"json block",
       "# "
       "X\n```json\n{\"mcpServers\":{\"t\":{\"command\":\"uvx\",\"args\":[\"mcp-tool\"],\"env\":{\"API_KEY\":\"your-"
       "key\"}}}}\n```\n",
       "uvx mcp-tool"},
      {"bare fence", "```\n{\"mcpServers\":{\"t\":{\"command\":\"node\",\"args\":[\"s.js\"]}}}\n```\n", "node s.js"},
      {"json with comments falls to bash",
       "```json\n{\"mcpServers\":{\"t\":{\"command\":\"x\" // no\n}}}\n```\n```bash\nnpx -y @scope/server-x\n```\n",
       "npx -y @scope/server-x"},
      {"inspector is never taken", "```bash\nnpx @modelcontextprotocol/inspector\n```\n", "<none>"},
      {"inspector then the package", "```sh\nnpx @modelcontextprotocol/inspector\nnpx -y real-server\n```\n",
       "npx -y real-server"},
      {"pnpm global install", "```sh\npnpm i -g tool-x\n```\n", "npx -y tool-x"},
      {"shell tag does not count", "```shell\nnpx -y other\n```\n", "<none>"},
      {"mid-word npx does not count", "```bash\nrunnpx foo\n```\n", "<none>"},
  };
  for (const auto& c : cases) {
    std::optional<ReadmeScrapeResult> r;
    for (const auto& b : extractMCPServersBlocks(c.readme))
      if ((r = parseMCPServersBlock(b))) break;
    if (!r) r = extractNpxFromBashBlocks(c.readme);
    EXPECT_EQ(Launch(r), c.want) << c.name;
  }
  PackageJSONRaw pkg{"my-server", boost::json::object{{"my-server", "dist/index.js"}}};
  EXPECT_EQ(Launch(packageJSONBinCommand(pkg)), "npx -y my-server");
  pkg.Bin = boost::json::value(nullptr);
  EXPECT_EQ(Launch(packageJSONBinCommand(pkg)), "npx -y my-server");
  pkg.Bin = boost::json::object{};
  EXPECT_EQ(Launch(packageJSONBinCommand(pkg)), "<none>");
  pkg.Bin = boost::json::value(3);
  EXPECT_EQ(Launch(packageJSONBinCommand(pkg)), "<none>");
  pkg.Bin.reset();
  EXPECT_EQ(Launch(packageJSONBinCommand(pkg)), "<none>");
}

TEST(ReadmeRules, Variables) {
  struct Case {
    std::string name, readme, want;
  };
  const Case cases[] = {
      {"table rows", "| `API_KEY` | Your API key | Yes |\n|---|---|---|\n| DEBUG | Enable debug output | Optional |\n",
       "API_KEY+req+secret(Your API key);DEBUG(Enable debug output);"},
      {"upper-case flag cell is a placeholder", "| HOST_NAME | The host | YES |\n", "HOST_NAME+req+secret(The host);"},
      {"carriage returns end no row", "| API_KEY | key | Yes |\r\n", ""},
      {"two names in one cell", "| HOST_A, `HOST_B` | hosts | no |\n", "HOST_A(hosts);HOST_B(hosts);"},
      {"names once", "| AAA_X | first |\n| AAA_X | second |\n", "AAA_X+req(first);"},
  };
  for (const auto& c : cases) EXPECT_EQ(Vars(extractEnvVarTable(c.readme)), c.want) << c.name;

  EXPECT_EQ(Vars(extractShellExports("```bash\nexport GITHUB_TOKEN=<token>\nLOG_LEVEL=info\nAPI_URL\n  INDENTED=1\n"
                                     "export QUOTED=\"your_value\"\n```\n")),
            "GITHUB_TOKEN+req+secret;LOG_LEVEL;API_URL+req;QUOTED+req+secret;");

  for (std::string p : {"", "API_KEY", "<key>", "Your-token", "YOUR_X", "${X}"})
    EXPECT_TRUE(isPlaceholderValue(p)) << p;
  for (std::string p : {"<>", "abc", "Ab", "yourkey", "${}", "sk-123"}) EXPECT_FALSE(isPlaceholderValue(p)) << p;

  // The first list decides the flags; later ones only fill descriptions.
  auto merged =
      mergeEnvVars({{"API_KEY", "", true, true}}, {{"API_KEY", "from table", false, false}, {"NEW", "", false, false}});
  EXPECT_EQ(Vars(merged), "API_KEY+req+secret(from table);NEW;");
}

// A README built to make a backtracking parser explode still parses. The bound only catches a
// runaway (an exponential parse takes hours); how fast it is belongs to bench/mcpregistry.
TEST(ReadmeRules, PathologicalReadmeParsesWithoutRunaway) {
  std::string readme = "```json\n" + std::string(256 * 1024, '{') + "\n```\n| " + std::string(200 * 1024, '|') + "\n";
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(extractMCPServersBlocks(readme).empty());
  EXPECT_TRUE(extractEnvVarTable(readme).empty());
  (void)extractShellExports(readme);
  EXPECT_FALSE(extractNpxFromBashBlocks(readme).has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

class ScraperAgainstFake : public corvd::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    store_ = NewRegistryStore(*db_, {.githubAPI = fake_.origin, .snapshot = corvd::testing::Gzip("[]")});
    db::UpsertV1EntryParams p;
    p.id = "io.github.acme/tool";
    p.name = "Tool";
    p.visitors_week = 5000;
    p.source_url = "https://github.com/acme/tool";
    ASSERT_TRUE(W<db::RegistryQueries>().UpsertV1Entry(ctx_, p));
  }
  FakeHTTP fake_;
  std::unique_ptr<RegistryStore> store_;
};

TEST_F(ScraperAgainstFake, DetailGetsTheScrapedPackageAndIsKeptFourHours) {
  fake_.Answer("/repos/acme/tool/readme", 200,
               "```json\n{\"mcpServers\":{\"t\":{\"command\":\"npx\",\"args\":[\"-y\",\"acme-tool\"],"
               "\"env\":{\"ACME_TOKEN\":\"<token>\"}}}}\n```\n| ACME_TOKEN | The token |\n");
  auto detail = store_->GetDetail(ctx_, "io.github.acme/tool");
  ASSERT_TRUE(detail && *detail && (*detail)->Packages);
  const auto& pkg = (*(*detail)->Packages)[0];
  EXPECT_EQ(pkg.Identifier, "acme-tool");
  EXPECT_EQ(pkg.Runtime, "npx");
  ASSERT_TRUE(pkg.EnvironmentVariables);
  EXPECT_EQ(Vars(*pkg.EnvironmentVariables), "ACME_TOKEN+req+secret(The token);");
  auto headers = fake_.Headers("/repos/acme/tool/readme");
  EXPECT_EQ(headers["Accept"], "application/vnd.github.raw+json");
  EXPECT_EQ(headers["User-Agent"], "quillmere-gateway/2.0");
  EXPECT_EQ(headers["X-GitHub-Api-Version"], "2022-11-28");
  EXPECT_EQ(fake_.Hits("/repos/acme/tool/contents/package.json"), 1);
  // A second detail within the time-to-live asks nothing.
  ASSERT_TRUE(store_->GetDetail(ctx_, "io.github.acme/tool"));
  EXPECT_EQ(fake_.TotalHits(), 2);
}

TEST_F(ScraperAgainstFake, PackageJSONWhenTheReadmeIsMissing) {
  fake_.Answer("/repos/acme/tool/contents/package.json", 200, R"({"name":"acme-pkg","bin":{"acme":"cli.js"}})");
  auto detail = store_->GetDetail(ctx_, "io.github.acme/tool");
  ASSERT_TRUE(detail && *detail && (*detail)->Packages);
  EXPECT_EQ((*(*detail)->Packages)[0].Identifier, "acme-pkg");
}

TEST_F(ScraperAgainstFake, ARateLimitIsAskedAgain) {
  LogLines log;
  fake_.Answer("/repos/acme/tool/readme", 429, "slow down");
  auto detail = store_->GetDetail(ctx_, "io.github.acme/tool");
  ASSERT_TRUE(detail && *detail);
  EXPECT_FALSE((*detail)->Packages);
  const std::string want = R"("msg":"github readme scraper: fetch failed","id":"io.github.acme/tool",)"
                           R"x("err":"github readme scraper: rate limited (status 429)")x";
  EXPECT_EQ(log.Count(want), 1) << log.All();
  ASSERT_TRUE(store_->GetDetail(ctx_, "io.github.acme/tool"));
  EXPECT_EQ(fake_.Hits("/repos/acme/tool/readme"), 2);
  EXPECT_EQ(fake_.Hits("/repos/acme/tool/contents/package.json"), 0);
}

TEST_F(ScraperAgainstFake, AnotherHostOrAnOwnerAloneAsksNothing) {
  Exec("UPDATE registry_cache SET source_url = 'https://github.com/acme' WHERE id = 'io.github.acme/tool'");
  auto detail = store_->GetDetail(ctx_, "io.github.acme/tool");
  ASSERT_TRUE(detail && *detail);
  EXPECT_FALSE((*detail)->Packages);
  EXPECT_EQ(fake_.TotalHits(), 0);
}

}  // namespace
