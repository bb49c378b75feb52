// Snapshot seeding and the daily update from a content server on 127.0.0.1.
#include "mcpregistry/snapshot.hpp"

#include <gtest/gtest.h>

#include <set>

#include "base/strings.hpp"
#include "base/timefmt.hpp"
#include "db/queries_registry.hpp"
#include "db/queries_settings.hpp"
#include "fake_http.hpp"
#include "mcpregistry/store.hpp"
#include "support/store.hpp"

using namespace corvd;
using corvd::testing::FakeHTTP;
using corvd::testing::Gzip;
using corvd::testing::LogLines;

namespace {

class Snapshot : public corvd::testing::StoreTest {
 protected:
  std::unique_ptr<mcpregistry::RegistryStore> Build(std::optional<std::string> snapshot,
                                                    std::string contentServer = "") {
    return mcpregistry::NewRegistryStore(
        *db_, {.contentServer = std::move(contentServer), .withScraper = false, .snapshot = std::move(snapshot)});
  }
  db::RegistryCacheEntry Row(const std::string& id) {
    auto r = R<db::RegistryQueries>().GetRegistryCacheEntry(ctx_, id);
    EXPECT_TRUE(r) << id;
    return r ? *r : db::RegistryCacheEntry{};
  }
  std::string Setting(std::string_view key) {
    auto v = R<db::SettingsQueries>().GetSetting(ctx_, key);
    return v ? *v : "<none>";
  }
};

const char* kTwoEntries = R"([
 {"id":"a/one","name":"One","use_count":5000,"visitors_week":0,"packages_json":"[]","category":"ai-ml","version":"1"},
 {"id":"a/two","name":"Two","use_count":5000,"visitors_week":40,"packages_json":"[{\"identifier\":\"x\"}]"}
])";

TEST_F(Snapshot, SeedsAnEmptyCatalogueOnceWithTheMapping) {
  LogLines log;
  auto store = Build(Gzip(kTwoEntries));
  EXPECT_EQ(Int("SELECT COUNT(*) FROM registry_cache"), 2);
  EXPECT_EQ(log.Count(R"("msg":"mcpregistry: seeded from embedded snapshot","entries":2)"), 1) << log.All();
  auto one = Row("a/one");
  EXPECT_EQ(one.use_count, 5000);
  EXPECT_EQ(one.visitors_week, 5000);
  EXPECT_FALSE(one.packages_json.Valid);
  EXPECT_FALSE(one.published_at.Valid);
  auto two = Row("a/two");
  EXPECT_EQ(two.use_count, 40);
  EXPECT_EQ(two.visitors_week, 40);
  // A catalogue with rows is not seeded again: a deleted row stays deleted.
  Exec("DELETE FROM registry_cache WHERE id = 'a/two'");
  auto again = Build(Gzip(kTwoEntries));
  EXPECT_EQ(Int("SELECT COUNT(*) FROM registry_cache"), 1);
  EXPECT_EQ(log.Count("seeded from embedded snapshot"), 1);
}

TEST_F(Snapshot, SeedFailuresAreLoggedAndTheStoreWorks) {
  struct Case {
    std::string bytes, want;
  };
  const Case cases[] = {
      {"plain text, no gzip", "snapshot seed: open gzip: gzip: invalid header"},
      {Gzip("{\"not\":\"an array\"}"), "snapshot seed: decode JSON: json: cannot unmarshal"},
      {Gzip(R"([{"id":"x","name":7}])"), "snapshot seed: decode JSON: json: cannot unmarshal number"},
      {Gzip(kTwoEntries).substr(0, 30), "snapshot seed: decode JSON: gzip: unexpected EOF"},
  };
  for (const auto& c : cases) {
    LogLines log;
    auto store = Build(c.bytes);
    ASSERT_NE(store, nullptr);
    EXPECT_EQ(log.Count("mcpregistry: snapshot seeding failed"), 1) << log.All();
    EXPECT_EQ(log.Count(c.want), 1) << log.All();
    EXPECT_EQ(Int("SELECT COUNT(*) FROM registry_cache"), 0);
  }
}

TEST_F(Snapshot, TheEmbeddedSnapshotListsServers) {
  LogLines log;
  auto store = Build(std::nullopt);
  auto n = Int("SELECT COUNT(*) FROM registry_cache");
  EXPECT_GT(n, 0);
  EXPECT_EQ(log.Count(R"("entries":)" + std::to_string(n)), 1) << log.All();
  // The plain list shows one entry per short name among the rows popular enough to list.
  auto rows = R<db::RegistryQueries>().ListRegistryCache(ctx_);
  ASSERT_TRUE(rows && *rows);
  std::set<std::string> slugs;
  for (const auto& r : **rows)
    if (r.use_count >= mcpregistry::kListingThreshold && r.packages_json.Valid)
      slugs.insert(base::ToLower(r.id.substr(r.id.rfind('/') + 1)));
  auto list = store->cache().Search(ctx_, "");
  ASSERT_TRUE(list);
  EXPECT_GT(list->size(), 100u);
  EXPECT_EQ(list->size(), slugs.size());
}

TEST_F(Snapshot, UpdateMergesWithoutEmptyingStoredValues) {
  auto store = Build(Gzip(kTwoEntries));
  auto entries = mcpregistry::DecodeSnapshotEntries(
      R"([{"id":"a/two","name":"Two+","visitors_week":9,"packages_json":"null","category":"","version":""}])");
  ASSERT_TRUE(entries);
  ASSERT_TRUE(mcpregistry::UpsertEntries(ctx_, db_->Write(), *entries));
  auto two = Row("a/two");
  EXPECT_EQ(two.name, "Two+");
  EXPECT_EQ(two.packages_json.String, R"([{"identifier":"x"}])");
  EXPECT_EQ(Row("a/one").category, "ai-ml");
}

class Updater : public Snapshot {
 protected:
  void SetUp() override {
    Snapshot::SetUp();
    store_ = Build(Gzip("[]"), fake_.origin);
  }
  void Serve(const std::string& version, int snapStatus, std::string body) {
    fake_.Answer("/registry/manifest.json", 200,
                 R"({"version":")" + version + R"(","url":")" + fake_.origin + R"(/snap.gz","size":1})");
    fake_.Answer("/snap.gz", snapStatus, std::move(body));
  }
  void Check() { store_->cdnUpdater().checkAndApply(ctx_); }

  FakeHTTP fake_;
  std::unique_ptr<mcpregistry::RegistryStore> store_;
};

TEST_F(Updater, AppliesANewVersionAndStoresBothSettings) {
  LogLines log;
  Serve("v2", 200, Gzip(kTwoEntries));
  Check();
  EXPECT_EQ(Int("SELECT COUNT(*) FROM registry_cache"), 2);
  EXPECT_EQ(Setting("registry_cdn_version"), "v2");
  auto when = base::ParseRFC3339(Setting("registry_cdn_last_check"));
  ASSERT_TRUE(when);
  EXPECT_LT(std::chrono::system_clock::now() - *when, std::chrono::minutes(1));
  EXPECT_EQ(log.Count(R"("msg":"cdn: updated registry","version":"v2","entries":2)"), 1) << log.All();
  // Within a day nothing is asked; after a day the same version downloads nothing.
  Check();
  EXPECT_EQ(fake_.Hits("/registry/manifest.json"), 1);
  Exec("UPDATE settings SET value = ? WHERE key = 'registry_cdn_last_check'",
       base::FormatRFC3339(std::chrono::system_clock::now() - std::chrono::hours(25), true));
  Check();
  EXPECT_EQ(fake_.Hits("/registry/manifest.json"), 2);
  EXPECT_EQ(fake_.Hits("/snap.gz"), 1);
  EXPECT_EQ(log.Count(R"("msg":"cdn: already up to date","version":"v2")"), 1);
}

TEST_F(Updater, RecentChecksAskNothing) {
  for (auto [age, wantAsk] : {std::pair{std::chrono::hours(23), false}, std::pair{std::chrono::hours(25), true}}) {
    Exec("INSERT OR REPLACE INTO settings (key, value) VALUES ('registry_cdn_last_check', ?)",
         base::FormatRFC3339(std::chrono::system_clock::now() - age, true));
    int before = fake_.Hits("/registry/manifest.json");
    Check();
    EXPECT_EQ(fake_.Hits("/registry/manifest.json") - before, wantAsk ? 1 : 0);
  }
  Exec("UPDATE settings SET value = 'garbage' WHERE key = 'registry_cdn_last_check'");
  Check();
  EXPECT_EQ(fake_.Hits("/registry/manifest.json"), 2);
}

TEST_F(Updater, EveryFailureLogsItsWarningAndStoresTheCheckTime) {
  struct Case {
    std::string name;
    int status;
    std::string body;
    std::string warning;
  };
  const Case cases[] = {
      {"404", 404, "", R"("msg":"cdn: snapshot download returned non-200","status":404)"},
      {"not gzip", 200, "hello", R"("msg":"cdn: snapshot decompress failed")"},
      {"no array", 200, Gzip(R"({"a":1})"), R"("msg":"cdn: snapshot decode failed")"},
      {"too big", 200, std::string((32 << 20) + 10, 'x'), R"("msg":"cdn: snapshot read failed")"},
  };
  for (const auto& c : cases) {
    LogLines log;
    Exec("DELETE FROM settings WHERE key LIKE 'registry_cdn_%'");
    Serve("v9", c.status, c.body);
    Check();
    EXPECT_EQ(log.Count(c.warning), 1) << c.name << "\n" << log.All();
    EXPECT_NE(Setting("registry_cdn_last_check"), "<none>") << c.name;
    EXPECT_EQ(Setting("registry_cdn_version"), "<none>") << c.name;
  }
  // A manifest that points at plain http elsewhere is not downloaded.
  LogLines log;
  Exec("DELETE FROM settings WHERE key LIKE 'registry_cdn_%'");
  fake_.Answer("/registry/manifest.json", 200, R"({"version":"v3","url":"http://example.invalid/s.gz"})");
  Check();
  EXPECT_EQ(log.Count("snapshot url must be https"), 1) << log.All();
  EXPECT_EQ(mcpregistry::CheckDownloadURL("https://cdn.example.com/s.gz"), "");
  EXPECT_EQ(mcpregistry::CheckDownloadURL("http://127.0.0.1:9/s.gz"), "");
  EXPECT_EQ(mcpregistry::CheckDownloadURL("http://localhost/s.gz"), "");
  EXPECT_NE(mcpregistry::CheckDownloadURL("http://127.0.0.1.example.com/s.gz"), "");
  EXPECT_NE(mcpregistry::CheckDownloadURL("file:///etc/passwd"), "");
}

TEST_F(Updater, DecompressionStopsAtItsLimit) {
  auto big = Gzip(std::string(1 << 20, '['));
  auto out = mcpregistry::Gunzip(big, 1000);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().Message(), "gzip: decompressed data exceeds 1000 bytes");
}

}  // namespace
