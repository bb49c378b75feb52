// Catalogue browsing: list and paged modes, the detail of an id with slashes, the update
// check and the install targets.
#include "fixture.hpp"

using namespace corvd;
using corvd::testing::CatalogueRoutes;

namespace {

// Queries the registry and discovery routes and checks which entries come back and in what shape.
// SetUp adds 60 entries, s100 to s159, with a number that rises along with the name, so the
// default order starts at s159 and the alphabetical one at s100. The list route answers a plain
// array, but an object with entries, a total and a cursor once a sort, category or cursor is
// given.
class Browse : public CatalogueRoutes {
 protected:
  void SetUp() override {
    CatalogueRoutes::SetUp();
    for (int i = 0; i < 60; ++i)
      AddEntry("io.example/s" + std::to_string(100 + i), "S" + std::to_string(100 + i), 2000 + i, "[{}]");
  }
};

TEST_F(Browse, ListModeLimitsAndOffsets) {
  struct Case {
    std::string query;
    size_t want;
    std::string first;
  };
  // A limit of 0 or one that is not a number falls back to 50, and a negative offset counts as 0.
  // With 60 rows, offset 58 leaves only s101 and s100, although five are asked for.
  const Case cases[] = {
      {"", 50, "io.example/s159"},
      {"?limit=0", 50, "io.example/s159"},
      {"?limit=abc", 50, "io.example/s159"},
      {"?offset=-3&limit=2", 2, "io.example/s159"},
      {"?offset=58&limit=5", 2, "io.example/s101"},
      {"?offset=60", 0, ""},
      {"?limit=1000", 60, "io.example/s159"},
  };
  for (const auto& c : cases) {
    auto r = Do("GET", "/api/registry/servers" + c.query);
    ASSERT_EQ(r.status, 200) << c.query;
    auto v = r.Json();
    ASSERT_TRUE(v.is_array()) << c.query;
    EXPECT_EQ(v.as_array().size(), c.want) << c.query;
    // An empty page has no first element to look at.
    if (c.want) {
      EXPECT_EQ(v.as_array()[0].at("id").as_string(), c.first) << c.query;
      EXPECT_EQ(v.as_array()[0].at("alternatives").as_int64(), 0);
      EXPECT_TRUE(v.as_array()[0].at("packages_json").at("Valid").as_bool());
    }
  }
}

TEST_F(Browse, PagedModeOnSortCategoryOrCursor) {
  auto r = Do("GET", "/api/registry/servers?category=games&sort=alpha&limit=5");
  ASSERT_EQ(r.status, 200);
  auto v = r.Json();
  ASSERT_TRUE(v.is_object()) << r.body;
  EXPECT_EQ(v.at("entries").as_array().size(), 5u);
  EXPECT_EQ(v.at("entries").as_array()[0].at("id").as_string(), "io.example/s100");
  // The total counts all the rows that match, not the five on this page.
  EXPECT_EQ(v.at("total_count").as_int64(), 60);
  std::string cursor(v.at("next_cursor").as_string());
  ASSERT_FALSE(cursor.empty());
  // A cursor alone is a paged request (offset ignored), continuing the default sort.
  auto next = Do("GET", "/api/registry/servers?offset=40&limit=5&cursor=" + cursor);
  auto nv = next.Json();
  ASSERT_TRUE(nv.is_object()) << next.body;
  EXPECT_EQ(nv.at("entries").as_array().size(), 5u);
  // A category with no rows answers an empty list, not null.
  auto none = Do("GET", "/api/registry/servers?category=finance");
  EXPECT_EQ(none.Json().at("entries").as_array().size(), 0u);
  EXPECT_EQ(none.Json().at("next_cursor").as_string(), "");
}

TEST_F(Browse, DetailTakesTheWholeIdAndFallsBackToTheRow) {
  AddEntry("io.github.acme/tools/x", "X", 3000, R"([{"registryType":"pypi","identifier":"mcp-x","version":"0.1"}])");
  auto r = Do("GET", "/api/registry/servers/io.github.acme/tools/x");
  ASSERT_EQ(r.status, 200) << r.body;
  auto v = r.Json();
  EXPECT_EQ(v.at("name").as_string(), "X");
  EXPECT_EQ(v.at("packages").as_array()[0].at("identifier").as_string(), "mcp-x");
  // A field without a value is still present in the answer: remotes as null, updatedAt as an empty
  // string.
  EXPECT_TRUE(v.at("remotes").is_null());
  EXPECT_EQ(v.at("updatedAt").as_string(), "");
  auto missing = Do("GET", "/api/registry/servers/io.github.acme/nope");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "registry entry not found\n");
}

TEST_F(Browse, CheckUpdatesTrimsIdsAndKeepsLatestOnly) {
  // Only s100 is left of the four ids asked for: s101 is no longer the latest, one is empty and
  // nope is unknown. The spaces around s100 are trimmed, or it would not be found either.
  Exec("UPDATE registry_cache SET is_latest = 0 WHERE id = 'io.example/s101'");
  auto r = Do("GET", "/api/registry/check-updates?ids=%20io.example/s100%20,io.example/s101,,nope");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"io.example/s100\":\"1.2.3\"}\n");
  EXPECT_EQ(Do("GET", "/api/registry/check-updates").body, "{}\n");
}

TEST_F(Browse, InstallTargetsAreTheClientsWithAFile) {
  // No client file exists yet, so the list is empty; making the Cursor file below is what adds the
  // one entry.
  EXPECT_EQ(Do("GET", "/api/discovery/clients").body, "[]\n");
  std::string path = MakeCursorFile();
  auto v = Do("GET", "/api/discovery/clients").Json();
  ASSERT_EQ(v.as_array().size(), 1u);
  EXPECT_EQ(v.as_array()[0].at("client").as_string(), "cursor");
  EXPECT_EQ(v.as_array()[0].at("config_path").as_string(), path);
}

}  // namespace
