// The catalogue cache: merge rules, full-text search through the sync triggers, keyset pages
// and the cursor.
#include <gtest/gtest.h>

#include <set>

#include "base/encoding.hpp"
#include "base/json.hpp"
#include "db/test_store.hpp"

namespace corvd::db {
namespace {

// Checks the cached catalogue of registry entries: how a merge treats stored values, how the
// full-text index follows the table, and how lists and searches are cut into pages. Tests fill the
// cache through Entry and Merge, then compare the ids that come back, joined with commas. Paging
// is a loop of data: the last row of a page and the sort name are encoded into a cursor, and the
// cursor goes into the next call with the same sort. Paged queries and the filtered count leave
// out entries with low weekly use, so the weekly numbers here decide which rows can appear.
class RegistryTest : public corvd::testing::StoreTest {
 protected:
  // Derives the longer counts from the weekly one: a week of 1700 gives 5100 for four weeks and
  // 17000 in total. Tests that sort by another count rely on this. The remaining fields keep their
  // defaults.
  static UpsertV1EntryParams Entry(std::string id, std::string name, int64_t week, std::string description = "") {
    UpsertV1EntryParams p;
    p.id = std::move(id);
    p.name = std::move(name);
    p.description = std::move(description);
    p.version = "1.0.0";
    p.visitors_week = week;
    p.visitors_4week = week * 3;
    p.visitors_total = week * 10;
    return p;
  }
  // Inserts the entry or, when its id is already stored, merges it into that row.
  void Merge(const UpsertV1EntryParams& p) {
    auto st = W<db::RegistryQueries>().UpsertV1Entry(ctx_, p);
    ASSERT_TRUE(st) << st.error().Message();
  }
  // Joins ids in row order; an unset list and an empty one both give an empty text.
  static std::string Ids(const OptionalList<RegistryCacheEntry>& rows) {
    std::string out;
    if (rows)
      for (const auto& r : *rows) out += (out.empty() ? "" : ",") + r.id;
    return out;
  }
  // Turns the text into a quoted prefix phrase before searching. A failed query gives "error",
  // which is no id used in these tests and so cannot pass for a result.
  std::string Search(std::string_view text) {
    auto rows = R<db::RegistryQueries>().SearchRegistryCache(ctx_, RegistrySearchPhrase(text));
    EXPECT_TRUE(rows) << rows.error().Message();
    return rows ? Ids(*rows) : "error";
  }
};

TEST_F(RegistryTest, PrefixSearchFollowsInsertsUpdatesAndRenames) {
  Merge(Entry("gh", "github-tools", 5000, "Issues and pull requests"));
  Merge(Entry("fs", "filesystem", 9000, "Read files"));
  EXPECT_EQ(Search("git"), "gh");
  EXPECT_EQ(Search("pull req"), "gh");  // the last word matches as a prefix
  EXPECT_EQ(Search("files"), "fs");

  // A merge that renames the entry re-indexes it: the old name is no longer found.
  auto renamed = Entry("gh", "forge-tools", 5000, "Merge requests");
  renamed.version = "";
  Merge(renamed);
  EXPECT_EQ(Search("git"), "");
  // This word stood only in the old description, so the merge has to index the description afresh
  // and not just the name.
  EXPECT_EQ(Search("issues"), "");
  EXPECT_EQ(Search("forge"), "gh");
  EXPECT_EQ(Search("merge req"), "gh");

  // The classify command's category is indexed too.
  ASSERT_TRUE(W<db::RegistryQueries>().UpdateRegistryCacheCategory(ctx_, "developer-tools", "fs"));
  EXPECT_EQ(Search("developer"), "fs");

  // A deleted row leaves the index (no statement deletes, the trigger still keeps step).
  Exec("DELETE FROM registry_cache WHERE id = 'fs'");
  EXPECT_EQ(Search("files"), "");
  // Asks the index itself, where an entry left behind would still be counted even though its row
  // has gone from the table.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM registry_fts WHERE registry_fts MATCH 'filesystem'"), 0);
  // The index agrees with its table.
  Exec("INSERT INTO registry_fts(registry_fts, rank) VALUES ('integrity-check', 1)");

  // A quote inside the text is doubled and still forms one phrase.
  Merge(Entry("q", "say \"hello\" server", 3000));
  // The text say "hel becomes an opening quote, say, two quotes for the inner one, hel, a closing
  // quote and a star for the prefix match.
  EXPECT_EQ(RegistrySearchPhrase("say \"hel"), "\"say \"\"hel\"*");
  EXPECT_EQ(Search("say \"hel"), "q");
  // A malformed expression passed as it is fails with FTS5's own error.
  auto bad = R<db::RegistryQueries>().SearchRegistryCache(ctx_, "\"unterminated");
  ASSERT_FALSE(bad);
  // Input that skips RegistrySearchPhrase reaches FTS5 unchanged, and its syntax error comes back
  // as a failed result, not as an empty list.
  EXPECT_EQ(bad.error().Message(), "unterminated string");
}

TEST_F(RegistryTest, MergeKeepsStoredValuesForEmptyOnes) {
  auto first = Entry("e", "old-name", 1500, "old description");
  first.published_at = NullString::Of("2025-01-01T00:00:00Z");
  first.updated_at_reg = NullString::Of("2025-01-02T00:00:00Z");
  first.packages_json = NullString::Of(R"([{"registry":"npm"}])");
  first.icon_url = "https://icon";
  first.source_url = "https://src";
  first.remotes_json = R"([{"url":"https://r"}])";
  first.env_vars_json = R"(["TOKEN"])";
  first.category = "search";
  Merge(first);
  // Remembered to show that a merge updates the row in place. Replacing it by delete and insert
  // could give it another rowid.
  int64_t rowid = Int("SELECT rowid FROM registry_cache WHERE id = 'e'");
  Exec("UPDATE registry_cache SET cached_at = '2000-01-01 00:00:00'");

  UpsertV1EntryParams again = Entry("e", "new-name", 1700, "new description");
  // An empty version means that nothing new is known, so the stored 1.0.0 has to survive.
  again.version = "";
  again.is_latest = 0;
  // This value is marked as present but holds no text; the merge must treat it like an absent one
  // and keep the stored packages.
  again.packages_json = NullString::Of("");
  again.is_official = 1;
  Merge(again);

  auto got = R<db::RegistryQueries>().GetRegistryCacheEntry(ctx_, "e");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->name, "new-name");
  EXPECT_EQ(got->description, "new description");
  EXPECT_EQ(got->version, "1.0.0");
  // A zero does overwrite: the rule of keeping stored values covers empty texts, not this flag.
  EXPECT_EQ(got->is_latest, 0);
  EXPECT_EQ(got->published_at, NullString::Of("2025-01-01T00:00:00Z"));
  EXPECT_EQ(got->updated_at_reg, NullString::Of("2025-01-02T00:00:00Z"));
  EXPECT_EQ(got->packages_json, NullString::Of(R"([{"registry":"npm"}])"));
  // The second merge left this field, the source, the remotes, the variables and the category at
  // their defaults, so these values date from the first.
  EXPECT_EQ(got->icon_url, "https://icon");
  EXPECT_EQ(got->source_url, "https://src");
  EXPECT_EQ(got->remotes_json, R"([{"url":"https://r"}])");
  EXPECT_EQ(got->env_vars_json, R"(["TOKEN"])");
  EXPECT_EQ(got->category, "search");
  // Entry does not set the use count; it follows the weekly visitors, here 1700.
  EXPECT_EQ(got->use_count, 1700);
  EXPECT_EQ(got->visitors_week, 1700);
  EXPECT_EQ(got->visitors_4week, 5100);
  EXPECT_EQ(got->is_official, 1);
  // The stamp was moved to the year 2000 before the merge, so a different value shows that merging
  // renews it.
  EXPECT_NE(got->cached_at, "2000-01-01 00:00:00");
  EXPECT_EQ(Int("SELECT rowid FROM registry_cache WHERE id = 'e'"), rowid);
  EXPECT_EQ(Search("old"), "");
  EXPECT_EQ(Search("new"), "e");

  auto json = base::json::MarshalValue(*got);
  // Nullable columns are written as objects with String and Valid, while the version and other
  // plain columns are bare strings.
  EXPECT_TRUE(json.starts_with(R"({"id":"e","name":"new-name","description":"new description","version":"1.0.0",)"
                               R"("is_latest":0,"published_at":{"String":"2025-01-01T00:00:00Z","Valid":true},)"))
      << json;
  EXPECT_TRUE(json.ends_with(R"("is_official":1,"category":"search"})")) << json;

  // Non-empty new values replace the stored ones.
  auto third = Entry("e", "new-name", 1700);
  third.version = "2.0.0";
  // The text "[]" has two characters and is not empty, so it replaces the stored packages where an
  // empty text would have kept them.
  third.packages_json = NullString::Of("[]");
  third.category = "files";
  Merge(third);
  got = R<db::RegistryQueries>().GetRegistryCacheEntry(ctx_, "e");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->version, "2.0.0");
  EXPECT_EQ(got->packages_json, NullString::Of("[]"));
  EXPECT_EQ(got->category, "files");
  EXPECT_TRUE(IsNoRows(R<db::RegistryQueries>().GetRegistryCacheEntry(ctx_, "nope").error()));
}

TEST_F(RegistryTest, UnpopularAndRemotelessEntriesStayOutOfPages) {
  // One below the limit for pages; an entry with exactly 1000 weekly visitors is accepted, as the
  // alphabetical paging test shows.
  Merge(Entry("low", "low", 999));
  auto remote = Entry("remote", "remote", 2000);
  remote.remotes_json = R"([{"url":"https://x"}])";
  Merge(remote);
  auto emptyRemotes = Entry("empty-remotes", "empty remotes", 3000);
  // An empty JSON list counts as having no remotes, just like an empty text.
  emptyRemotes.remotes_json = "[]";
  Merge(emptyRemotes);

  auto all = R<db::RegistryQueries>().ListRegistryCache(ctx_);
  ASSERT_TRUE(all);
  // The unpaged list has no lower limit. It runs by weekly use: 3000, 2000, 999.
  EXPECT_EQ(Ids(*all), "empty-remotes,remote,low");
  EXPECT_EQ(Search("low"), "low");
  auto remotes = R<db::RegistryQueries>().ListRemotesRegistryCache(ctx_);
  ASSERT_TRUE(remotes);
  EXPECT_EQ(Ids(*remotes), "remote");
  // The phrase also matches "empty remotes" as a prefix, so it is the remotes filter that removes
  // that entry.
  auto searchRemotes = R<db::RegistryQueries>().SearchRemotesRegistryCache(ctx_, RegistrySearchPhrase("remote"));
  ASSERT_TRUE(searchRemotes);
  EXPECT_EQ(Ids(*searchRemotes), "remote");

  // The arguments after the context are category, sort, cursor, page size and whether remotes are
  // required. An empty category or cursor means no filter and the first page.
  auto page = R<db::RegistryQueries>().ListRegistryCachePaginated(ctx_, "", "popular", "", 10, false);
  ASSERT_TRUE(page);
  EXPECT_EQ(Ids(*page), "empty-remotes,remote");
  page = R<db::RegistryQueries>().ListRegistryCachePaginated(ctx_, "", "popular", "", 10, true);
  ASSERT_TRUE(page);
  EXPECT_EQ(Ids(*page), "remote");
  page = R<db::RegistryQueries>().SearchRegistryCachePaginated(ctx_, RegistrySearchPhrase("low"), "", "popular", "", 10,
                                                               false);
  ASSERT_TRUE(page);
  // The entry matches the word, as the unpaged search showed, but its 999 visitors keep it out of
  // the page.
  EXPECT_FALSE(page->has_value());
  EXPECT_EQ(R<db::RegistryQueries>().CountRegistryCache(ctx_).value(), 3);
  // The filtered count applies the same limit and filters as the pages, hence 2 and 1 for the
  // pages above, while the plain count includes all 3 rows.
  EXPECT_EQ(R<db::RegistryQueries>().CountRegistryCacheFiltered(ctx_, "", false).value(), 2);
  EXPECT_EQ(R<db::RegistryQueries>().CountRegistryCacheFiltered(ctx_, "", true).value(), 1);
}

TEST_F(RegistryTest, AlphaPagesContinueAcrossEqualNames) {
  for (auto [id, name] : {std::pair{"a", "tools"}, std::pair{"b", "tools"}, std::pair{"c", "tools"},
                          std::pair{"d", "tools"}, std::pair{"e", "alpha"}, std::pair{"f", "zeta"}}) {
    Merge(Entry(id, name, 1000));
  }
  auto first = R<db::RegistryQueries>().ListRegistryCachePaginated(ctx_, "", "alpha", "", 3, false);
  ASSERT_TRUE(first);
  // alpha comes first, then the equal names by id. The page size of three makes the page end in
  // the middle of the four entries called tools.
  EXPECT_EQ(Ids(*first), "e,a,b");
  std::string cursor = EncodeRegistryCursor((*first)->back(), "alpha");
  // The cursor holds the sort value and the id of the last row, joined by a bar.
  EXPECT_EQ(cursor, base::Base64Encode("tools|b"));
  auto next = R<db::RegistryQueries>().ListRegistryCachePaginated(ctx_, "", "alpha", cursor, 3, false);
  ASSERT_TRUE(next);
  // The id in the cursor is what brings back c and d. Continuing after the name tools alone would
  // skip them and go straight to f.
  EXPECT_EQ(Ids(*next), "c,d,f");
}

TEST_F(RegistryTest, PopularTiesContinueWithHigherIds) {
  // x3 is merged before x2, so insertion order cannot produce the expected order of the ties.
  for (auto [id, week] : {std::pair{"x1", 1500}, std::pair{"x3", 1500}, std::pair{"x2", 1500}, std::pair{"top", 9000},
                          std::pair{"low", 1200}}) {
    Merge(Entry(id, "n" + std::string(id), week));
  }
  auto first = R<db::RegistryQueries>().ListRegistryCachePaginated(ctx_, "", "popular", "", 2, false);
  ASSERT_TRUE(first);
  EXPECT_EQ(Ids(*first), "top,x1");
  std::string cursor = EncodeRegistryCursor((*first)->back(), "popular");
  EXPECT_EQ(cursor, base::Base64Encode("1500|x1"));
  auto next = R<db::RegistryQueries>().ListRegistryCachePaginated(ctx_, "", "popular", cursor, 2, false);
  ASSERT_TRUE(next);
  // Counts run downwards but ids upwards among equals, so after 1500 and x1 the next rows have the
  // same count and a higher id.
  EXPECT_EQ(Ids(*next), "x2,x3");
  auto last = R<db::RegistryQueries>().ListRegistryCachePaginated(
      ctx_, "", "popular", EncodeRegistryCursor((*next)->back(), "popular"), 2, false);
  ASSERT_TRUE(last);
  EXPECT_EQ(Ids(*last), "low");
  // The count compares as a number, not as text (as text "4500" sorts after "10000").
  auto below = R<db::RegistryQueries>().ListRegistryCachePaginated(ctx_, "", "trending", base::Base64Encode("10000|zz"),
                                                                   10, false);
  ASSERT_TRUE(below);
  // Trending goes by the four-week count, which is three times the weekly one. top has 27000 and
  // lies before the cursor; the x entries with 4500 and low with 3600 lie after it.
  EXPECT_EQ(Ids(*below), "x1,x2,x3,low");
}

TEST_F(RegistryTest, EverySortWalksEveryRowOnceAcrossPages) {
  // Many ties in every sort column, and a category and remotes on some rows.
  for (int i = 0; i < 40; ++i) {
    // Yields 7 names and 4 weekly counts for 40 rows. The lowest count is 1000, so no row falls
    // under the limit for pages.
    auto e = Entry("id" + std::to_string(100 + i), "name" + std::to_string(i % 7), 1000 + (i % 4) * 100);
    e.visitors_4week = 5000 + (i % 3);
    if (i % 2) e.category = "files";
    if (i % 3 == 0) e.remotes_json = R"([{"url":"u"}])";
    Merge(e);
    // Sets eight of the rows back by a day, so the cached times differ between groups and still
    // tie within them.
    if (i % 5 == 0) Exec("UPDATE registry_cache SET cached_at = datetime('now', '-1 day') WHERE id = ?", e.id);
  }
  for (std::string sort : {"alpha", "recent", "trending", "popular"}) {
    // The three combinations cover 40, 20 and 7 rows. The last are the odd multiples of three: 3,
    // 9, 15, 21, 27, 33 and 39.
    for (auto [category, remotes] : {std::pair{"", false}, std::pair{"files", false}, std::pair{"files", true}}) {
      std::vector<std::string> seen;
      std::string cursor;
      // 40 rows in pages of three need 14 pages, so 100 rounds are ample. The bound ends the loop
      // if a cursor does not advance, and the repeated ids then fail the check below.
      for (int guard = 0; guard < 100; ++guard) {
        auto page = R<db::RegistryQueries>().ListRegistryCachePaginated(ctx_, category, sort, cursor, 3, remotes);
        ASSERT_TRUE(page) << page.error().Message();
        // The walk ends at an unset page, which follows the last one that holds rows.
        if (!*page) break;
        for (const auto& r : **page) seen.push_back(r.id);
        // The cursor must be encoded for the sort in use, because the sort decides which column of
        // the last row goes into it.
        cursor = EncodeRegistryCursor((*page)->back(), sort);
      }
      std::set<std::string> unique(seen.begin(), seen.end());
      // Equal sizes show that no row came twice; the comparison with the filtered count shows that
      // none was left out.
      EXPECT_EQ(unique.size(), seen.size()) << sort << " " << category;
      EXPECT_EQ(static_cast<int64_t>(seen.size()),
                R<db::RegistryQueries>().CountRegistryCacheFiltered(ctx_, category, remotes).value())
          << sort << " " << category << " " << remotes;
    }
  }
}

TEST_F(RegistryTest, CursorDecoding) {
  // An empty error text marks a cursor that has to decode; otherwise the error is compared and the
  // two values are ignored.
  struct Case {
    std::string cursor;
    std::string sortValue, tiebreak, error;
  };
  // The split is at the first bar, so "a|b|c" gives "a" and "b|c". A lone bar is valid with both
  // parts empty, whereas an empty cursor is refused with its own message.
  const Case cases[] = {
      {base::Base64Encode("a|b|c"), "a", "b|c", ""},
      {base::Base64Encode("1500|x"), "1500", "x", ""},
      {base::Base64Encode("|"), "", "", ""},
      {"", "", "", "empty cursor"},
      {base::Base64Encode("abc"), "", "", "cursor missing separator"},
      {"!!!", "", "", "invalid cursor encoding: illegal base64 data at input byte 0"},
      {"YWJj", "", "", "cursor missing separator"},
  };
  for (const auto& c : cases) {
    auto got = DecodeRegistryCursor(c.cursor);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.cursor << ": " << got.error().Message();
      EXPECT_EQ(got->sortValue, c.sortValue);
      EXPECT_EQ(got->tiebreak, c.tiebreak);
    } else {
      ASSERT_FALSE(got) << c.cursor;
      EXPECT_EQ(got.error().Message(), c.error) << c.cursor;
    }
  }
}

TEST_F(RegistryTest, UndecodableCursorGivesTheFirstPage) {
  Merge(Entry("a", "alpha", 2000));
  Merge(Entry("b", "beta", 1000));
  // Covers both ways of failing, text that is not base64 and text without a separator.
  // DecodeRegistryCursor reports these as errors; the paged queries start from the beginning
  // instead.
  for (const std::string& bad : {std::string("!!!"), base::Base64Encode("no separator")}) {
    auto page = R<db::RegistryQueries>().ListRegistryCachePaginated(ctx_, "", "popular", bad, 10, false);
    ASSERT_TRUE(page);
    EXPECT_EQ(Ids(*page), "a,b");
    page = R<db::RegistryQueries>().SearchRegistryCachePaginated(ctx_, RegistrySearchPhrase("beta"), "", "popular", bad,
                                                                 10, false);
    ASSERT_TRUE(page);
    EXPECT_EQ(Ids(*page), "b");
  }
}

TEST_F(RegistryTest, PagedSearchSortsAndFilters) {
  auto add = [&](std::string id, std::string name, int64_t week, std::string description, std::string category) {
    auto e = Entry(std::move(id), std::move(name), week, std::move(description));
    e.category = std::move(category);
    Merge(e);
  };
  add("x", "memory", 1500, "memory memory memory store", "data");
  add("y", "notes", 1500, "memory", "data");
  add("z", "cache", 3000, "memory layer", "data");
  add("w", "memo", 1200, "other", "files");
  add("v", "unrelated", 5000, "nothing", "data");
  // Entries that never mention the word keep it rare, as in a real catalogue, so a match's
  // strength counts for more than its weekly use.
  for (std::string id : {"f1", "f2", "f3", "f4", "f5", "f6"}) add(id, "filler " + id, 10, "nothing here", "files");

  // As a prefix the phrase matches memory in x, y and z as well as memo in w, but nothing in v.
  // The fillers have 10 weekly visitors, too few to appear in a page even if they matched.
  auto page = R<db::RegistryQueries>().SearchRegistryCachePaginated(ctx_, RegistrySearchPhrase("memo"), "", "popular",
                                                                    "", 10, false);
  ASSERT_TRUE(page);
  // z has 3000 visitors, x and y tie at 1500 and follow by id, and w has 1200.
  EXPECT_EQ(Ids(*page), "z,x,y,w");
  page = R<db::RegistryQueries>().SearchRegistryCachePaginated(ctx_, RegistrySearchPhrase("memo"), "data", "alpha", "",
                                                               10, false);
  ASSERT_TRUE(page);
  // The category drops w, and the names then order the rest: cache, memory, notes.
  EXPECT_EQ(Ids(*page), "z,x,y");

  // Relevance orders by match rank; its cursor names the last row, and the next page holds every
  // match after that row in rank order, whatever its weekly count.
  page = R<db::RegistryQueries>().SearchRegistryCachePaginated(ctx_, RegistrySearchPhrase("memory"), "", "relevance",
                                                               "", 10, false);
  ASSERT_TRUE(page);
  const std::string ranked = Ids(*page);
  // Three ids of one letter and two commas make five characters. w is not among them, because memo
  // does not begin with memory.
  ASSERT_EQ(ranked.size(), 5u) << ranked;
  EXPECT_EQ(ranked.substr(0, 1), "x");  // the name and three mentions rank first
  // Built by hand from the weekly count and id of x. y shares that count and z has twice as much,
  // so a page that continued by count would lose z.
  std::string cursor = base::Base64Encode("1500|x");
  page = R<db::RegistryQueries>().SearchRegistryCachePaginated(ctx_, RegistrySearchPhrase("memory"), "", "relevance",
                                                               cursor, 10, false);
  ASSERT_TRUE(page);
  // Cutting off "x," leaves the other two in whatever order the rank gave them, so the test does
  // not fix which of y and z is stronger.
  EXPECT_EQ(Ids(*page), ranked.substr(2));
}

TEST_F(RegistryTest, UncategorizedEntries) {
  // Ten weekly visitors are enough here, since the list of entries without a category has no lower
  // limit.
  Merge(Entry("a", "alpha", 10, "first"));
  auto b = Entry("b", "beta", 10);
  b.category = "files";
  Merge(b);
  auto rows = R<db::RegistryQueries>().ListUncategorizedIDs(ctx_);
  ASSERT_TRUE(rows && *rows);
  // The rows carry just id, name and description; b is absent because its category is set.
  EXPECT_EQ(base::json::MarshalValue(**rows), R"([{"id":"a","name":"alpha","description":"first"}])");
  ASSERT_TRUE(W<db::RegistryQueries>().UpdateRegistryCacheCategory(ctx_, "search", "a"));
  rows = R<db::RegistryQueries>().ListUncategorizedIDs(ctx_);
  ASSERT_TRUE(rows);
  // Once the last entry has a category, the list is unset, not an empty vector.
  EXPECT_FALSE(rows->has_value());
}

}  // namespace
}  // namespace corvd::db
