// The catalogue's searches over a real store: the listing rules, merging by slug, the paged
// search's sort, category, limit and cursor rules, the detail and the update check.
#include <gtest/gtest.h>

#include <set>

#include "base/encoding.hpp"
#include "db/queries_registry.hpp"
#include "fake_http.hpp"
#include "mcpregistry/store.hpp"
#include "support/store.hpp"

using namespace corvd;

namespace {

// Gives each test a catalogue holding only the rows it adds: the store is built on the test's
// database with the scraper off and a snapshot that is an empty list. Tests write rows through Add
// straight into the table and read them through the cache or the store, so no network or shipped
// data affects the expected lists and totals.
class CatalogueCache : public corvd::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    store_ = mcpregistry::NewRegistryStore(*db_, {.withScraper = false, .snapshot = corvd::testing::Gzip("[]")});
  }
  // One row: weekly visitors (also its use_count), a package or a source, remotes, category.
  void Add(const std::string& id, const std::string& name, int64_t week, const std::string& packages = "[{}]",
           const std::string& source = "", const std::string& remotes = "", const std::string& category = "",
           const std::string& description = "") {
    db::UpsertV1EntryParams p;
    p.id = id;
    p.name = name;
    p.description = description;
    p.visitors_week = week;
    p.visitors_4week = week * 3;
    // Empty text becomes a database NULL, while "[]" and "null" are stored as text. The listing
    // and detail tests need all three forms of having no package.
    p.packages_json = packages.empty() ? db::NullString::Null() : db::NullString::Of(packages);
    p.source_url = source;
    p.remotes_json = remotes;
    p.category = category;
    p.version = "1.0.0";
    ASSERT_TRUE(W<db::RegistryQueries>().UpsertV1Entry(ctx_, p));
  }
  // Joins the ids with commas in result order, so one comparison checks which rows came back and
  // how they are sorted.
  static std::string Ids(const std::vector<mcpregistry::SearchEntry>& list) {
    std::string s;
    for (const auto& e : list) s += (s.empty() ? "" : ",") + e.row.id;
    return s;
  }
  const mcpregistry::Cache& C() { return store_->cache(); }

  std::unique_ptr<mcpregistry::RegistryStore> store_;
};

// Each row stands for one rule. The first two share the slug "tool" when case is ignored, and the
// first has more visitors, so it represents both. The third is one visitor short of the 1000
// needed, which the last meets exactly. The fourth and fifth have neither a usable package nor a
// source; the first has no package either, but its source keeps it listed.
TEST_F(CatalogueCache, ListingDropsUnpopularAndPackagelessRowsAndMergesSlugs) {
  Add("a/Tool", "Tool A", 5000, "", "https://github.com/a/tool");
  Add("b/tool", "Tool B", 4000, "", "https://github.com/b/tool", R"([{"url_direct":"https://x"}])");
  Add("c/low", "Low", 999, "[{}]", "", R"([{"url_direct":"https://y"}])");
  Add("d/empty", "Empty", 3000, "[]", "");
  Add("e/nullpk", "NullText", 2000, "null", "");
  Add("f/ok", "Fine", 1000);
  auto list = C().Search(ctx_, "");
  ASSERT_TRUE(list) << list.error().Message();
  EXPECT_EQ(Ids(*list), "a/Tool,f/ok");
  // The one alternative is b/tool, folded into the entry with more visitors.
  EXPECT_EQ((*list)[0].Alternatives, 1);
  // The remotes search keeps the unpopular row and still merges slugs.
  auto remotes = C().SearchRemotes(ctx_, "");
  ASSERT_TRUE(remotes);
  // Only these two rows have remotes. Here b/tool stands for itself, because a/Tool has none and
  // is not part of this search.
  EXPECT_EQ(Ids(*remotes), "b/tool,c/low");
  // A row with no package is still counted by the paged total.
  auto page = C().SearchPaginated(ctx_, "", "", "popular", "", 10, false);
  ASSERT_TRUE(page);
  EXPECT_EQ(Ids(page->Entries), "a/Tool,f/ok");
  // Of the six rows only c/low, under the threshold, is left out of the count. The merged b/tool
  // and the two rows without packages are counted although they are not shown, so the total can
  // exceed the number of entries paging will give.
  EXPECT_EQ(page->TotalCount, 5);
}

TEST_F(CatalogueCache, SliceIsTheSliceOfTheWholeListing) {
  // Merged slugs, rows under the threshold, rows without packages, remotes, and a query that
  // matches some: every slice equals the same cut of the whole list, alternatives included.
  for (int i = 0; i < 40; ++i) {
    const std::string n = std::to_string(i);
    // The ids are unique because i % 3 and i % 17 together repeat only after 51 rows, while the 17
    // slugs repeat and so get merged. Visitors run from 900 to 1399, on both sides of the
    // threshold: i = 0 gives 900, i = 3 gives 1011.
    Add("org" + std::to_string(i % 3) + "/tool-" + std::to_string(i % 17), "Tool " + n, 900 + (i * 37) % 500,
        i % 5 == 0 ? "" : "[{}]", i % 7 == 0 ? "https://src/" + n : "", i % 4 == 0 ? R"([{"url":"x"}])" : "", "",
        i % 2 == 0 ? "even files" : "odd files");
  }
  for (std::string q : {"", "files", "even", "nothing"}) {
    for (bool remotes : {false, true}) {
      auto whole = remotes ? C().SearchRemotes(ctx_, q) : C().Search(ctx_, q);
      ASSERT_TRUE(whole) << whole.error().Message();
      for (uint64_t offset : {0, 1, 5, 30, 100}) {
        for (uint64_t limit : {1, 3, 50}) {
          auto slice = C().SearchSlice(ctx_, q, remotes, offset, limit);
          ASSERT_TRUE(slice) << slice.error().Message();
          std::vector<mcpregistry::SearchEntry> want;
          // Cuts the expected rows out of the full list. An offset past its end, such as 100 with
          // at most 40 rows, expects an empty slice and not an error.
          for (uint64_t k = offset; k < whole->size() && k < offset + limit; ++k) want.push_back((*whole)[k]);
          const std::string what =
              q + (remotes ? " remotes " : " ") + std::to_string(offset) + "+" + std::to_string(limit);
          // Stops the test on a mismatch, since the loop below indexes the slice by the length of
          // the expected list.
          ASSERT_EQ(Ids(*slice), Ids(want)) << what;
          for (std::size_t k = 0; k < want.size(); ++k) {
            EXPECT_EQ((*slice)[k].Alternatives, want[k].Alternatives) << what;
            EXPECT_EQ((*slice)[k].row.description, want[k].row.description) << what;
          }
        }
      }
    }
  }
}

TEST_F(CatalogueCache, QueriesArePhrasesWithAPrefixAndQuotesDoubled) {
  // The whole text becomes one quoted phrase, and the star after the closing quote lets its last
  // word match as a prefix.
  EXPECT_EQ(mcpregistry::FullTextQuery("git hub"), "\"git hub\"*");
  // A quote inside the phrase is doubled, which is how the full-text syntax writes a literal
  // quote; a single one would end the phrase early.
  EXPECT_EQ(mcpregistry::FullTextQuery("say \"hi"), "\"say \"\"hi\"*");
  // A byte that is not valid UTF-8 becomes the replacement character U+FFFD, the three bytes EF BF
  // BD.
  EXPECT_EQ(mcpregistry::FullTextQuery("a\xff"), "\"a\xEF\xBF\xBD\"*");
  Add("x/github", "GitHub Server", 5000, "[{}]", "", "", "dev-tools", "issues and pulls");
  Add("x/other", "Other", 5000, "[{}]", "", "", "", "nothing here");
  // The text is the start of "github", so the prefix match finds the first row and not the second.
  auto found = C().Search(ctx_, "githu");
  ASSERT_TRUE(found);
  EXPECT_EQ(Ids(*found), "x/github");
  auto quoted = C().Search(ctx_, "say \"hi");
  ASSERT_TRUE(quoted) << quoted.error().Message();
  // Nothing contains this phrase, so the answer is a success with no rows and not a syntax error
  // from the unbalanced quote.
  EXPECT_TRUE(quoted->empty());
}

// The queries are package names as a user might type them: with the scope, without its @ sign,
// without the scope at all, or with spaces for hyphens. Punctuation only separates words in the
// index, so "mcp server time" and "mcp-server-time" find the same row.
TEST_F(CatalogueCache, AnEntryIsFoundByItsPackageNameWithOrWithoutScope) {
  const auto pkg = [](std::string_view type, std::string_view id) {
    return R"([{"registryType":")" + std::string(type) + R"(","identifier":")" + std::string(id) + R"("}])";
  };
  Add("npm/@playwright/mcp", "Playwright", 6000000, pkg("npm", "@playwright/mcp"), "", "", "",
      "Browser automation for agents");
  Add("pypi/mcp-server-time", "Time", 90000, pkg("pypi", "mcp-server-time"), "", "", "", "Time and timezones");
  Add("npm/@modelcontextprotocol/server-filesystem", "Filesystem", 1100000,
      pkg("npm", "@modelcontextprotocol/server-filesystem"), "", "", "", "Secure file operations");
  Add("npm/@modelcontextprotocol/server-github", "Github", 280000, pkg("npm", "@modelcontextprotocol/server-github"),
      "", "", "", "Repositories, issues and pull requests");
  // This package gives its name under "name" and not "identifier". The query "clock-serv" matches
  // nothing else in the row, so finding it shows that this member is searched too.
  Add("io.example/clock", "Clock", 5000, R"([{"registryType":"oci","name":"example/clock-server"}])");
  struct Case {
    std::string query, first;
  };
  for (const Case& c :
       {Case{"@playwright/mcp", "npm/@playwright/mcp"}, Case{"playwright/mcp", "npm/@playwright/mcp"},
        Case{"mcp-server-time", "pypi/mcp-server-time"}, Case{"mcp server time", "pypi/mcp-server-time"},
        Case{"server-filesystem", "npm/@modelcontextprotocol/server-filesystem"},
        Case{"@modelcontextprotocol/server-github", "npm/@modelcontextprotocol/server-github"},
        Case{"server-github", "npm/@modelcontextprotocol/server-github"}, Case{"clock-serv", "io.example/clock"}}) {
    auto plain = C().Search(ctx_, c.query);
    ASSERT_TRUE(plain) << plain.error().Message();
    // The whole result is compared, so the expected row must be the only one and not merely the
    // first.
    EXPECT_EQ(Ids(*plain), c.first) << c.query;
    for (std::string sort : {"relevance", "popular"}) {
      auto page = C().SearchPaginated(ctx_, c.query, "", sort, "", 20, false);
      ASSERT_TRUE(page) << page.error().Message();
      EXPECT_EQ(Ids(page->Entries), c.first) << c.query << " " << sort;
    }
  }
}

// The expected orders show two levels. A row holding the searched word itself comes before one
// that only has a longer word starting with it: Postgrest is last for "postgres" though it has
// more visitors than Postgres Lite, and Github is last for "git" with 280000. Among whole-word
// matches the much used one leads, so the Git server with 158000 visitors comes before its
// namesake with 1300.
TEST_F(CatalogueCache, RelevanceWeighsUseSoWellUsedServersComeBeforeNamesakes) {
  // Titles as the snapshot makes them from package names: namesakes share them.
  const auto pkg = [](std::string_view id) {
    return R"([{"registryType":"npm","identifier":")" + std::string(id) + R"("}])";
  };
  Add("npm/@supabase/mcp-server-postgrest", "Postgrest", 3500, pkg("@supabase/mcp-server-postgrest"), "", "", "",
      "Talk to PostgREST");
  Add("npm/@modelcontextprotocol/server-postgres", "Postgres", 250000, pkg("@modelcontextprotocol/server-postgres"), "",
      "", "", "Read-only access to PostgreSQL databases and their schemas for language models");
  Add("npm/postgres-mcp-lite", "Postgres Lite", 1200, pkg("postgres-mcp-lite"), "", "", "", "Postgres");
  Add("npm/mcp-git", "Git", 1300, pkg("mcp-git"), "", "", "", "Git");
  Add("npm/@modelcontextprotocol/server-github", "Github", 280000, pkg("@modelcontextprotocol/server-github"), "", "",
      "", "GitHub API: repositories, issues and pull requests");
  Add("pypi/mcp-server-git", "Git", 158000, pkg("mcp-server-git"), "", "", "", "Read and search Git repositories");
  // These rows match neither query; they keep the searched words in a small share of the table.
  for (int i = 0; i < 30; ++i) Add("f/" + std::to_string(i), "Filler " + std::to_string(i), 2000, "[{}]");
  struct Case {
    std::string query, order;
  };
  for (const Case& c :
       {Case{"postgres",
             "npm/@modelcontextprotocol/server-postgres,npm/postgres-mcp-lite,npm/@supabase/mcp-server-postgrest"},
        // A whole word before a prefix of a longer one, the well-used before the little-used.
        Case{"git", "pypi/mcp-server-git,npm/mcp-git,npm/@modelcontextprotocol/server-github"}}) {
    auto page = C().SearchPaginated(ctx_, c.query, "", "relevance", "", 20, false);
    ASSERT_TRUE(page) << page.error().Message();
    EXPECT_EQ(Ids(page->Entries), c.order) << c.query;
    // One row a page: the cursor follows the same order.
    std::string cursor, paged;
    // Three rows match, so three pages are expected. The bound turns a cursor that never advances
    // into a failed comparison instead of an endless loop.
    for (int guard = 0; guard < 10; ++guard) {
      auto one = C().SearchPaginated(ctx_, c.query, "", "relevance", cursor, 1, false);
      ASSERT_TRUE(one) << one.error().Message();
      // The comma is added only between two pages that have rows, so the joined text has the same
      // form as the expected order.
      paged += (paged.empty() || one->Entries.empty() ? "" : ",") + Ids(one->Entries);
      if (one->NextCursor.empty()) break;
      cursor = one->NextCursor;
    }
    EXPECT_EQ(paged, c.order) << c.query;
  }
}

TEST_F(CatalogueCache, AnyTextIsSearchedAsTextNeverAsAQuery) {
  // Query syntax, quotes, stars, signs, nothing indexable and a long text: each is one phrase,
  // answered without a failure, in every mode.
  Add("x/a", "Alpha", 5000, R"([{"registryType":"npm","identifier":"a-or-b"}])", "", "", "", "near stars");
  // The list mixes operators, column and group syntax, unbalanced quotes, a lone star, text with
  // no indexable word, 20,000 letters and bytes that are not UTF-8. Only success is required here,
  // not any particular rows.
  for (std::string q : std::vector<std::string>{"\"", "*", "\"*", "@/", "a OR b", "NEAR(a b)", "-near", "x\"*",
                                                "^alpha", "alpha:", "{a b}", std::string(20000, 'a'), "\xff\xfe"}) {
    auto plain = C().Search(ctx_, q);
    // The query is cut to 20 characters in the message so that the long one does not flood the
    // output.
    EXPECT_TRUE(plain) << q.substr(0, 20) << ": " << (plain ? "" : plain.error().Message());
    for (std::string sort : {"relevance", "popular"}) {
      auto page = C().SearchPaginated(ctx_, q, "", sort, "", 20, false);
      EXPECT_TRUE(page) << q.substr(0, 20) << " " << sort << ": " << (page ? "" : page.error().Message());
    }
  }
  // The words of a query with syntax in it are still the words searched.
  auto found = C().SearchPaginated(ctx_, "a OR b", "", "relevance", "", 20, false);
  ASSERT_TRUE(found);
  // The row's package is "a-or-b". With case ignored and hyphens splitting words, the query
  // matches it as the phrase a, or, b, so OR was taken as a word and not as an operator.
  EXPECT_EQ(Ids(found->Entries), "x/a");
}

TEST_F(CatalogueCache, PagedSearchRules) {
  // Makes 260 rows, more than the largest page. Odd rows are "design" and even ones "other", 130
  // of each.
  for (int i = 0; i < 260; ++i)
    Add("p/" + std::to_string(1000 + i), "n" + std::to_string(i), 1000 + i, "[{}]", "", "", i % 2 ? "design" : "other");
  struct Case {
    std::string query, category, sort;
    int64_t limit;
    size_t wantEntries;
    int64_t wantTotal;
  };
  // A limit of 0 or below becomes 50 and one of 500 is cut to 200. The category "games" is not
  // applied, so its total stays at 260, while "other" filters down to 130 rows, which fit on one
  // page.
  const Case cases[] = {
      {"", "", "popular", 0, 50, 260},     {"", "", "popular", -4, 50, 260},      {"", "", "popular", 500, 200, 260},
      {"", "games", "alpha", 10, 10, 260}, {"", "other", "alpha", 500, 130, 130},
  };
  for (const auto& c : cases) {
    auto page = C().SearchPaginated(ctx_, c.query, c.category, c.sort, "", c.limit, false);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->Entries.size(), c.wantEntries) << c.category << " " << c.limit;
    EXPECT_EQ(page->TotalCount, c.wantTotal) << c.category;
  }
  // The sort chosen for a request.
  EXPECT_EQ(mcpregistry::EffectiveSort("relevance", ""), "popular");
  // With a query and no sort given, relevance is chosen. Relevance without a query, and a sort
  // name that is not known, both fall back to popular.
  EXPECT_EQ(mcpregistry::EffectiveSort("", "x"), "relevance");
  EXPECT_EQ(mcpregistry::EffectiveSort("weird", "x"), "popular");
  EXPECT_EQ(mcpregistry::EffectiveSort("", ""), "popular");
  // A cursor that does not decode gives the first page.
  auto first = C().SearchPaginated(ctx_, "", "", "alpha", "", 5, false);
  // The two fail at different steps: the first is not Base64, and the second decodes to text
  // without the "|" that parts the sort value from the id.
  for (const std::string& bad : std::vector<std::string>{"!!!", base::Base64Encode("no separator")}) {
    auto page = C().SearchPaginated(ctx_, "", "", "alpha", bad, 5, false);
    ASSERT_TRUE(page);
    EXPECT_EQ(Ids(page->Entries), Ids(first->Entries));
  }
}

TEST_F(CatalogueCache, NextCursorOnlyWhenAnotherRowFollows) {
  Add("q/a", "a", 3000);
  Add("q/b", "b", 2000);
  auto exact = C().SearchPaginated(ctx_, "", "", "popular", "", 2, false);
  ASSERT_TRUE(exact);
  // The page is full, but no third row exists. A cursor here would send the client to an empty
  // page.
  EXPECT_EQ(exact->NextCursor, "");
  Add("q/c", "c", 1500);
  auto more = C().SearchPaginated(ctx_, "", "", "popular", "", 2, false);
  ASSERT_TRUE(more);
  // The cursor holds the sort value and the id of the last row shown, here 2000 visitors and q/b.
  // The id settles where to go on when several rows share the same value.
  EXPECT_EQ(more->NextCursor, base::Base64Encode("2000|q/b"));
  auto next = C().SearchPaginated(ctx_, "", "", "popular", more->NextCursor, 2, false);
  EXPECT_EQ(Ids(next->Entries), "q/c");
}

TEST_F(CatalogueCache, PagingVisitsEveryRowOnceForEverySort) {
  // 1,000 rows with many ties in every sort column; every name matches the query.
  for (int i = 0; i < 1000; ++i)
    Add("t/" + std::to_string(i), "tool " + std::to_string(i % 13), 1000 + (i % 7), "[{}]", "", "", "",
        i % 3 ? "fast tool" : "tool tool");
  // Spreads the times over five values by row number, so that the "recent" sort also has large
  // groups of ties to page through.
  Exec("UPDATE registry_cache SET cached_at = datetime('now', '-' || (rowid % 5) || ' minutes')");
  for (std::string query : {"", "tool"}) {
    for (std::string sort : {"popular", "trending", "recent", "alpha", "relevance"}) {
      // The set and the count catch different faults: a skipped row leaves the set short of 1000,
      // while a row given twice leaves the set alone but pushes the count past 1000.
      std::set<std::string> seen;
      std::string cursor;
      int rows = 0;
      // At 37 rows a page, 1000 rows take 28 pages, so 200 is reached only if the cursor stops
      // moving forward.
      for (int guard = 0; guard < 200; ++guard) {
        auto page = C().SearchPaginated(ctx_, query, "", sort, cursor, 37, false);
        ASSERT_TRUE(page) << page.error().Message();
        for (const auto& e : page->Entries) {
          seen.insert(e.row.id);
          // Adds the rows merged into an entry, so the sum stands for table rows and not just for
          // entries shown.
          rows += 1 + static_cast<int>(e.Alternatives);
        }
        if (page->NextCursor.empty()) break;
        cursor = page->NextCursor;
      }
      EXPECT_EQ(seen.size(), 1000u) << query << " " << sort;
      EXPECT_EQ(rows, 1000) << query << " " << sort;
    }
  }
}

TEST_F(CatalogueCache, DetailAndUpdateCheck) {
  // The package says version 2.0.0 while Add stores 1.0.0 on the row, so the update check at the
  // end shows which of the two is reported.
  Add("d/pk", "With package", 2000, R"([{"registryType":"npm","identifier":"@s/x","version":"2.0.0"}])");
  Add("d/none", "No source", 2000, "");
  Add("d/bad", "Bad packages", 2000, "{not json");
  auto detail = store_->GetDetail(ctx_, "d/pk");
  // Two checks are needed: the outer one says the lookup did not fail, the inner one that a row
  // was found.
  ASSERT_TRUE(detail && *detail);
  ASSERT_TRUE((*detail)->Packages);
  EXPECT_EQ((*(*detail)->Packages)[0].RuntimeCmd(), "npx");
  std::string json = base::json::Marshal(mcpregistry::ToJson(**detail));
  // Remotes and metadata that are absent are written as null, whereas icons are left out
  // altogether.
  EXPECT_NE(json.find(R"("remotes":null,"_meta":null)"), std::string::npos) << json;
  EXPECT_EQ(json.find("icons"), std::string::npos);
  auto none = store_->GetDetail(ctx_, "d/none");
  ASSERT_TRUE(none && *none);
  EXPECT_FALSE((*none)->Packages);
  EXPECT_NE(base::json::Marshal(mcpregistry::ToJson(**none)).find(R"("packages":null)"), std::string::npos);
  auto bad = store_->GetDetail(ctx_, "d/bad");
  ASSERT_TRUE(bad && *bad);
  // Package text that cannot be parsed does not fail the detail; the entry comes back without
  // packages, just like the row that has none.
  EXPECT_FALSE((*bad)->Packages);
  auto missing = store_->GetDetail(ctx_, "nope");
  ASSERT_TRUE(missing);
  // An unknown id is a success holding nothing, so callers can tell it from a failed lookup.
  EXPECT_FALSE(*missing);

  // Takes this row out of the answer below, since only rows marked as latest are reported.
  Exec("UPDATE registry_cache SET is_latest = 0 WHERE id = 'd/none'");
  auto updates = store_->CheckUpdates(ctx_, {"d/pk", "d/none", "", "nope"});
  // Ids that are empty, unknown or not the latest are left out without an error, and the version
  // given is the row's own and not the package's 2.0.0.
  EXPECT_EQ(updates, (std::map<std::string, std::string>{{"d/pk", "1.0.0"}}));
}

TEST(CatalogueTypes, ClassifierAndLaunchCommands) {
  struct Case {
    std::string name, description, want;
  };
  // A server whose text says nothing gets the category "other", so a category is given in every
  // case here.
  const Case cases[] = {
      {"OpenAI token tool", "", "ai-ml"},
      {"digital", "", "dev-tools"},
      {"", "", "other"},
      {"Stripe", "payments", "finance"},
      {"box", "box.com files", "files-storage"},
  };
  for (const auto& c : cases) EXPECT_EQ(mcpregistry::ClassifyServer(c.name, c.description), c.want) << c.name;
  // One package is changed step by step, and earlier values stay set, so each check shows what
  // overrides what. The runtime applies when the registry type gives no command, the hint goes
  // before the runtime, and type "pypi" gives uvx although the hint still says bunx.
  mcpregistry::Package p;
  p.RegistryType = "oci";
  EXPECT_EQ(p.RuntimeCmd(), "");
  p.Runtime = "node";
  EXPECT_EQ(p.RuntimeCmd(), "node");
  p.RuntimeHint = "bunx";
  EXPECT_EQ(p.RuntimeCmd(), "bunx");
  p.RegistryType = "pypi";
  EXPECT_EQ(p.RuntimeCmd(), "uvx");
  // The name serves as the package name only while there is no identifier; once both are set, the
  // identifier is used.
  p.Name = "n";
  EXPECT_EQ(p.PackageName(), "n");
  p.Identifier = "i";
  EXPECT_EQ(p.PackageName(), "i");
}

}  // namespace
