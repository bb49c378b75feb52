// Result shaping over a real store: the budget and its read-more pages, the result cache (keys,
// expiry in two time zones, the sweep) and which tools may be cached.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "base/json.hpp"
#include "optimizer/budget.hpp"
#include "optimizer/result_cache.hpp"
#include "optimizer/schema_cache.hpp"
#include "support/store.hpp"

using namespace corvd;
using namespace std::chrono_literals;

namespace {

// A result whose JSON is exactly n bytes: {"content":[{"type":"text","text":"xxx"}]}.
mcp::CallToolResult ResultOfJSONBytes(std::size_t n) {
  // Measures the JSON around an empty text, then fills up with x, which needs no escaping and adds
  // one byte each. n must not be smaller than that frame, or the unsigned subtraction wraps
  // around.
  const std::size_t frame = base::json::Marshal(mcp::CallToolResult::Text("").Json()).size();
  return mcp::CallToolResult::Text(std::string(n - frame, 'x'));
}

class Results : public corvd::testing::StoreTest {};

TEST_F(Results, BudgetCutsOnlyPastItsTokens) {
  // The budget counts four bytes to a token, so 8000 tokens allow 32000 bytes. A result of exactly
  // that size passes unchanged, and nothing is stored.
  auto fits = optimizer::EnforceBudget(ctx_, "srv", "t", ResultOfJSONBytes(32000), db_.get(), 8000);
  EXPECT_EQ(base::json::Marshal(fits.Json()).size(), 32000u);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM response_overflow"), 0);

  auto whole = ResultOfJSONBytes(32001);
  const std::string full = base::json::Marshal(whole.Json());
  auto cut = optimizer::EnforceBudget(ctx_, "srv", "t", whole, db_.get(), 8000);
  const std::string text = cut.Texts().at(0);
  const std::string id = Text("SELECT id FROM response_overflow");
  // The cut is made in the JSON of the whole result, not in the message inside it. Its first 32000
  // bytes become the text of a new result, with the notice after them. Page 0 of the stored text
  // starts at the same place, so page 1 is the first to bring something new.
  EXPECT_EQ(text, full.substr(0, 32000) + "\n[Corvendal: response truncated at 8000 tokens. Use corvd_read_more('" +
                      id + "', page) to retrieve remainder in 8000-token pages.]");
  EXPECT_EQ(Text("SELECT full_json FROM response_overflow"), full);
  EXPECT_EQ(Int("SELECT page_size_bytes FROM response_overflow"), 32000);
  EXPECT_EQ(cut.Content().size(), 1u);
  EXPECT_FALSE(cut.IsError());
}

TEST_F(Results, ZeroAndNegativeBudgetsGiveTheNoticeAloneAndDefaultPages) {
  for (int64_t budget : {0, -5}) {
    // Leaves only this round's row for the query that fetches the ID.
    Exec("DELETE FROM response_overflow");
    auto cut = optimizer::EnforceBudget(ctx_, "srv", "t", ResultOfJSONBytes(70000), db_.get(), budget);
    EXPECT_TRUE(cut.Texts().at(0).starts_with("\n[Corvendal: response truncated at 0 tokens.")) << budget;
    const std::string id = Text("SELECT id FROM response_overflow");
    // The size is stored as 0, and the reader puts its default of 32000 in its place. Of 70000
    // bytes that leaves the 38000 named in the notice below.
    EXPECT_EQ(Int("SELECT page_size_bytes FROM response_overflow"), 0);
    auto page = optimizer::ReadMoreHandler(ctx_, db_.get(), id, 0);
    ASSERT_TRUE(page);
    EXPECT_TRUE(page->Texts().at(0).starts_with(std::string("{\"content\"")));
    EXPECT_NE(page->Texts().at(0).find("\n[38000 bytes remaining."), std::string::npos);
  }
}

TEST_F(Results, ReadMorePages) {
  const std::string full(70000, 'p');
  ASSERT_TRUE(W<db::CacheQueries>().InsertResponseOverflow(ctx_, "r1", "srv", "t", full, 32000));
  struct Case {
    int64_t page;
    std::string text;
  };
  // At 32000 bytes a page, 70000 bytes make two full pages and a last one of 6000, which carries
  // no notice. Page 3 would start at 96000, past the end. The largest page number has to be
  // refused without multiplying it by the page size, as that product does not fit in 64 bits.
  // Pages out of range are answered with a text and not with an error.
  const std::vector<Case> cases = {
      {0, std::string(32000, 'p') + "\n[38000 bytes remaining. Use corvd_read_more('r1', 1) for next page.]"},
      {1, std::string(32000, 'p') + "\n[6000 bytes remaining. Use corvd_read_more('r1', 2) for next page.]"},
      {2, std::string(6000, 'p')},
      {3, "Page 3 is beyond the end of the response (total 70000 bytes)."},
      {-1, "Page -1 is beyond the end of the response (total 70000 bytes)."},
      {INT64_MAX, "Page 9223372036854775807 is beyond the end of the response (total 70000 bytes)."},
  };
  for (const auto& c : cases) {
    auto r = optimizer::ReadMoreHandler(ctx_, db_.get(), "r1", c.page);
    ASSERT_TRUE(r) << c.page;
    EXPECT_EQ(r->Texts().at(0), c.text) << c.page;
  }
  // An unknown ID is also answered in an ordinary result that the caller can read. Only a missing
  // database is an error.
  auto missing = optimizer::ReadMoreHandler(ctx_, db_.get(), "nope", 0);
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->Texts().at(0), R"(Response ID "nope" not found or has expired.)");
  auto noStore = optimizer::ReadMoreHandler(ctx_, nullptr, "r1", 0);
  ASSERT_FALSE(noStore);
  EXPECT_EQ(noStore.error().Message(), "database not available");
}

TEST_F(Results, PageCutInsideACharacterStaysValidJSON) {
  std::string full = "[\"" + std::string(3, 'a') + "é\"]";  // the é's bytes straddle the first page's end
  // The bracket, the quote and three letters take 5 bytes, so a page of 6 ends after the first of
  // the two bytes of é.
  ASSERT_TRUE(W<db::CacheQueries>().InsertResponseOverflow(ctx_, "r2", "srv", "t", full, 6));
  auto r = optimizer::ReadMoreHandler(ctx_, db_.get(), "r2", 0);
  ASSERT_TRUE(r);
  // Writing the page out and parsing it again shows that the half character does not end up as a
  // stray byte in the reply.
  EXPECT_TRUE(base::json::Parse(base::json::Marshal(r->Json())));
}

TEST(ResultCacheKeys, WhichToolsAreCacheable) {
  // The words are matched anywhere in the name and in either case: posts_list is refused for
  // "post" and get_updates for "update", though both may only read. Refusing too much costs a
  // repeated call, whereas a cached write would not be carried out the second time.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"read_file", true},    {"WriteFile", false}, {"repost", false},     {"posts_list", false},
      {"get_updates", false}, {"search", true},     {"INSERT_row", false}, {"list_issues", true},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(optimizer::IsToolCacheable(name), want) << name;
}

TEST(ResultCacheKeys, MemberOrderDoesNotMatterButEverythingElseDoes) {
  auto obj = [](std::string_view text) { return base::json::Parse(text)->as_object(); };
  auto a = obj(R"({"b":1,"a":{"y":[1,{"q":2,"p":3}],"x":null}})");
  auto b = obj(R"({"a":{"x":null,"y":[1,{"p":3,"q":2}]},"b":1})");
  // Names are sorted at every level, including in objects inside arrays, while the array elements
  // keep their order.
  EXPECT_EQ(optimizer::CanonicalArgsHash("s", "t", &a), optimizer::CanonicalArgsHash("s", "t", &b));
  // Fixes the exact text that is hashed: server, tool and arguments joined by "|", with absent
  // arguments written as null.
  EXPECT_EQ(optimizer::CanonicalArgsHash("s", "t", nullptr), optimizer::sha256Hash(R"(s|t|null)"));
  EXPECT_EQ(optimizer::CanonicalArgsHash("s", "t", &a),
            optimizer::sha256Hash(R"(s|t|{"a":{"x":null,"y":[1,{"p":3,"q":2}]},"b":1})"));
  EXPECT_NE(optimizer::CanonicalArgsHash("s", "t", &a), optimizer::CanonicalArgsHash("s", "u", &a));
  // The road's key separates rulesets and credentials.
  const auto base = optimizer::RoadCacheKey("s", "rs1", "", "t", &a);
  EXPECT_EQ(base, optimizer::RoadCacheKey("s", "rs1", "", "t", &b));
  // If the ruleset or the credential were missing from the key, a result fetched under one would
  // be served to a call made under another.
  EXPECT_NE(base, optimizer::RoadCacheKey("s", "rs2", "", "t", &a));
  EXPECT_NE(base, optimizer::RoadCacheKey("s", "rs1", "s:TOKEN=vault:x\n", "t", &a));
}

// Switches the time zone for one scope, then restores the old one. Each change of TZ is followed
// by tzset, so that the C library takes it up. The setting belongs to the whole process, so no
// other thread should be working with local time meanwhile, and nested scopes have to end in
// reverse order.
class ZoneScope {
 public:
  explicit ZoneScope(const char* tz) {
    // Copied into a string, as the pointer from getenv may not survive the setenv that follows.
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ZoneScope() {
    // An absent TZ is not the same as an empty one, so a variable that was not there before is
    // removed again and not set to an empty text.
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
};

TEST_F(Results, CachedResultExpiresAfterItsLifetimeInAnyZone) {
  // A time stored as local but compared as UTC would be 5 hours 30 minutes off in the second zone.
  // Under UTC alone such a mix-up would stay hidden.
  for (const char* tz : {"UTC", "Asia/Kolkata"}) {
    ZoneScope zone(tz);
    // Written 299 s and 301 s ago with a lifetime of 300 s.
    for (auto [age, found] : {std::pair{299s, true}, std::pair{301s, false}}) {
      // The clock passed in runs behind by age, so Set dates the entry back without any waiting.
      // The same object does the lookup, so the entry of 301 s can only be missed if Get goes by
      // the real time and not by this clock.
      optimizer::ResultCache cache(db_.get(), [age = age] { return std::chrono::system_clock::now() - age; });
      // Zone and age are part of the key, so no round can find an entry left by another.
      const std::string key = std::string("k-") + tz + std::to_string(age.count());
      ASSERT_TRUE(cache.Set(ctx_, "srv", key, mcp::CallToolResult::Text("cached"), 300));
      auto hit = cache.Get(ctx_, key);
      EXPECT_EQ(hit.has_value(), found) << tz << " " << age.count();
      if (hit) {
        EXPECT_EQ(hit->Texts().at(0), "cached");
      }
    }
  }
}

TEST_F(Results, CacheMissesAndRewrites) {
  optimizer::ResultCache cache(db_.get());
  EXPECT_FALSE(cache.Get(ctx_, "none"));
  ASSERT_TRUE(cache.Set(ctx_, "srv", "k", mcp::CallToolResult::Text("one"), 300));
  const std::string id = Text("SELECT id FROM tool_result_cache");
  ASSERT_TRUE(cache.Set(ctx_, "other", "k", mcp::CallToolResult::Text("two"), 300));
  EXPECT_EQ(cache.Get(ctx_, "k")->Texts().at(0), "two");
  // The second Set replaced the result under the key but kept the row: its ID and its server are
  // still those of the first.
  EXPECT_EQ(Text("SELECT id || server_id FROM tool_result_cache"), id + "srv");
  // A stored result that no longer parses counts as a miss, not as an error, so the caller can
  // simply fetch it again.
  Exec("UPDATE tool_result_cache SET result_json = '{broken'");
  EXPECT_FALSE(cache.Get(ctx_, "k"));
  // Without a database, Set succeeds and does nothing, and Get misses. Callers need no branch of
  // their own for that case.
  optimizer::ResultCache none(nullptr);
  EXPECT_TRUE(none.Set(ctx_, "srv", "k", mcp::CallToolResult::Text("x"), 300));
  EXPECT_FALSE(none.Get(ctx_, "k"));
}

TEST_F(Results, SweepDeletesExpiredResultsAndOldPages) {
  // With its clock 400 s behind and a lifetime of 300 s, what this cache writes expired 100 s ago.
  optimizer::ResultCache old(db_.get(), [] { return std::chrono::system_clock::now() - 400s; });
  optimizer::ResultCache fresh(db_.get());
  ASSERT_TRUE(old.Set(ctx_, "srv", "gone", mcp::CallToolResult::Text("x"), 300));
  ASSERT_TRUE(fresh.Set(ctx_, "srv", "kept", mcp::CallToolResult::Text("x"), 300));
  ASSERT_TRUE(W<db::CacheQueries>().InsertResponseOverflow(ctx_, "new", "srv", "t", "{}", 4));
  ASSERT_TRUE(W<db::CacheQueries>().InsertResponseOverflow(ctx_, "old", "srv", "t", "{}", 4));
  // Sweep takes the age limit for stored pages as its argument. Moving this row back by 25 hours
  // puts it one hour past the 24 given below, while "new" stays well within them.
  Exec("UPDATE response_overflow SET created_at = datetime('now', '-25 hours') WHERE id = 'old'");
  ASSERT_TRUE(fresh.Sweep(ctx_, std::chrono::hours(24)));
  // The joined list holds all the keys that are left, so one comparison shows both that the
  // expired row went and that the fresh one stayed.
  EXPECT_EQ(Text("SELECT group_concat(cache_key) FROM tool_result_cache"), "kept");
  EXPECT_EQ(Text("SELECT group_concat(id) FROM response_overflow"), "new");
}

}  // namespace
