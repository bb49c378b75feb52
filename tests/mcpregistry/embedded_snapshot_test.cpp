// The snapshot compiled into the program: what it seeds, and how a catalogue filled by an
// older one takes it in once at the next start without touching what the user made of it.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>

#include "base/json.hpp"
#include "base/utf8.hpp"
#include "db/queries_registry.hpp"
#include "db/queries_settings.hpp"
#include "fake_http.hpp"
#include "mcpregistry/snapshot.hpp"
#include "mcpregistry/store.hpp"
#include "support/log_lines.hpp"
#include "support/store.hpp"

using namespace corvd;
using corvd::testing::Gzip;
using corvd::testing::LogLines;

namespace {

std::string TenEntrySnapshot() {
  std::ifstream f(std::string(CORVD_TEST_SOURCE_DIR) + "/tests/fixtures/mcpregistry/ten-entry-snapshot.json");
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

class EmbeddedSnapshot : public corvd::testing::StoreTest {
 protected:
  std::unique_ptr<mcpregistry::RegistryStore> Build(std::optional<std::string> snapshot = std::nullopt,
                                                    std::string label = "") {
    return mcpregistry::NewRegistryStore(
        *db_, {.withScraper = false, .snapshot = std::move(snapshot), .snapshotLabel = std::move(label)});
  }
  std::string Setting(std::string_view key) {
    auto v = R<db::SettingsQueries>().GetSetting(ctx_, key);
    return v ? *v : "<none>";
  }
  // A catalogue as the first releases left it: the ten hand-written entries, no label, and a
  // server the user installed from one of them.
  void OldCatalogueWithAnInstall() {
    ASSERT_FALSE(TenEntrySnapshot().empty());
    auto old = Build(Gzip(TenEntrySnapshot()));
    ASSERT_EQ(Int("SELECT COUNT(*) FROM registry_cache"), 10);
    ASSERT_EQ(Setting(mcpregistry::kSettingCDNVersion), "<none>");
    Exec(
        "INSERT INTO servers (id, name, client, config_path, command, args, registry_id, installed_version) "
        "VALUES ('srv-1', 'everything', 'cursor', '/home/u/.cursor/mcp.json', 'npx', "
        "'[\"-y\",\"@modelcontextprotocol/server-everything\"]', 'io.github.modelcontextprotocol/everything', '')");
  }
};

TEST_F(EmbeddedSnapshot, SeedsOverTenThousandInstallableServers) {
  const auto trigger = [&] {
    auto v = db::typed::One<std::string>(db_->Write(), ctx_,
                                         "SELECT sql FROM sqlite_master WHERE type = 'trigger' AND name = ?",
                                         std::string("registry_cache_ai"));
    return v ? *v : std::string("<none>");
  };
  const std::string schemaTrigger = trigger();
  LogLines log;
  auto store = Build();
  // The full-text index was built in one go and the insert trigger is back as the schema has it.
  EXPECT_EQ(trigger(), schemaTrigger);
  // The index agrees with the table, row for row.
  Exec("INSERT INTO registry_fts(registry_fts, rank) VALUES ('integrity-check', 1)");
  db::UpsertV1EntryParams later;
  later.id = "npm/zqxjk-later";
  later.name = "Zqxjk";
  later.visitors_week = 5000;
  later.packages_json = db::NullString::Of(R"([{"registryType":"npm","identifier":"zqxjk-later"}])");
  ASSERT_TRUE(db::RegistryQueries(db_->Write()).UpsertV1Entry(ctx_, later));
  auto found = store->cache().Search(ctx_, "zqxjk");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->size(), 1u);
  Exec("DELETE FROM registry_cache WHERE id = 'npm/zqxjk-later'");
  const int64_t n = Int("SELECT COUNT(*) FROM registry_cache");
  EXPECT_GE(n, 10000);
  EXPECT_EQ(log.Count(R"("msg":"mcpregistry: seeded from embedded snapshot","entries":)" + std::to_string(n)), 1)
      << log.All();
  const std::string label(mcpregistry::EmbeddedSnapshotLabel());
  EXPECT_TRUE(label.starts_with(mcpregistry::kEmbeddedLabelPrefix)) << label;
  EXPECT_EQ(Setting(mcpregistry::kSettingCDNVersion), label);

  // Every entry is unique, versioned and installable from its one package, and its category is
  // the classifier's.
  auto raw = mcpregistry::Gunzip(mcpregistry::EmbeddedSnapshot());
  ASSERT_TRUE(raw);
  auto entries = mcpregistry::DecodeSnapshotEntries(*raw);
  ASSERT_TRUE(entries);
  ASSERT_EQ(static_cast<int64_t>(entries->size()), n);
  std::set<std::string> ids;
  std::vector<std::string> wrong;
  for (const auto& e : *entries) {
    auto fault = [&]() -> std::string {
      if (!ids.insert(e.ID).second) return "id repeated";
      if (e.Name.empty() || e.Version.empty() || e.IsLatest != 1) return "name, version or latest flag";
      std::size_t runes = 0;
      for (std::size_t i = 0; i < e.Description.size(); ++runes)
        i += std::max<std::size_t>(1, base::utf8::DecodeRune(e.Description, i).size);
      if (runes > 300) return "description longer than 300";
      // The package lists keep 160 characters of a summary: one that long was cut, and says so.
      if (runes >= 160 && !e.Description.ends_with("\u2026")) return "description cut without an ellipsis";
      if (e.Category != mcpregistry::ClassifyServer(e.Name, e.Description)) return "category " + e.Category;
      auto pkgs = base::json::Parse(e.PackagesJSON);
      if (!pkgs || !pkgs->is_array() || pkgs->as_array().size() != 1 || !pkgs->as_array()[0].is_object())
        return "packages " + e.PackagesJSON;
      const auto& p = pkgs->as_array()[0].as_object();
      auto text = [&](const char* k) {
        auto* v = p.if_contains(k);
        return v && v->is_string() ? std::string(v->get_string()) : std::string("<missing>");
      };
      const std::string type = text("registryType");
      if (type != "npm" && type != "pypi") return "registry " + type;
      if (e.ID != type + "/" + text("identifier") || text("version") != e.Version) return "package " + e.PackagesJSON;
      auto* env = p.if_contains("environmentVariables");
      if (!env || !env->is_array() || !env->as_array().empty()) return "environment " + e.PackagesJSON;
      return "";
    }();
    if (!fault.empty() && wrong.size() < 5) wrong.push_back(e.ID + ": " + fault);
  }
  EXPECT_TRUE(wrong.empty()) << ::testing::PrintToString(wrong);
  // The reference server the end-to-end tests install is among them.
  EXPECT_EQ(ids.count("npm/@modelcontextprotocol/server-everything"), 1u);
}

TEST_F(EmbeddedSnapshot, AnOldCatalogueTakesTheNewSnapshotInOnceAndKeepsTheUsersRows) {
  OldCatalogueWithAnInstall();
  // The user's own edit of an old entry's category stays unless the snapshot names that entry.
  Exec("UPDATE registry_cache SET category = 'mine' WHERE id = 'io.github.modelcontextprotocol/everything'");
  LogLines log;
  auto store = Build();
  const std::string label(mcpregistry::EmbeddedSnapshotLabel());
  EXPECT_EQ(log.Count(R"("msg":"mcpregistry: updated from embedded snapshot","version":")" + label), 1) << log.All();
  EXPECT_EQ(log.Count("seeded from embedded snapshot"), 0);
  EXPECT_EQ(Setting(mcpregistry::kSettingCDNVersion), label);
  const int64_t n = Int("SELECT COUNT(*) FROM registry_cache");
  EXPECT_GE(n, 10000 + 10);
  // Rows are never deleted: the old entries and the installed server stay as they were.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM registry_cache WHERE id LIKE 'io.github.modelcontextprotocol/%'"), 10);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM registry_cache WHERE id = 'io.github.modelcontextprotocol/everything' AND "
                "category = 'mine'"),
            1);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM servers WHERE id = 'srv-1' AND name = 'everything' AND registry_id = "
                "'io.github.modelcontextprotocol/everything' AND command = 'npx'"),
            1);
  // The new listing of the same server is there beside it.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM registry_cache WHERE id = 'npm/@modelcontextprotocol/server-everything' AND "
                "version <> ''"),
            1);

  // Once: a deleted row stays deleted at the next start.
  Exec("DELETE FROM registry_cache WHERE id = 'npm/@modelcontextprotocol/server-everything'");
  auto again = Build();
  EXPECT_EQ(log.Count("updated from embedded snapshot"), 1);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM registry_cache"), n - 1);
}

TEST_F(EmbeddedSnapshot, WhoseVersionDecidesWhetherARowfulCatalogueTakesItIn) {
  struct Case {
    const char* stored;  // nullptr: no setting
    bool takesIn;
  };
  const Case cases[] = {
      {nullptr, true},                      // recorded nothing: the first releases
      {"embedded-0000000000000000", true},  // an older embedded snapshot
      {"2027-01-05", false},                // a content server's, kept current by its updates
      {"embedded-same", false},             // this one, already taken in
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored ? c.stored : "<none>");
    Exec("DELETE FROM registry_cache");
    Exec("DELETE FROM settings WHERE key = 'registry_cdn_version'");
    auto seeded = Build(Gzip(R"([{"id":"a/one","name":"One","version":"1"}])"));
    if (c.stored) Exec("INSERT INTO settings (key, value) VALUES ('registry_cdn_version', ?)", std::string(c.stored));
    auto store =
        Build(Gzip(R"([{"id":"a/one","name":"One","version":"2"},{"id":"a/two","name":"Two"}])"), "embedded-same");
    EXPECT_EQ(Int("SELECT COUNT(*) FROM registry_cache"), c.takesIn ? 2 : 1);
    EXPECT_EQ(Int("SELECT COUNT(*) FROM registry_cache WHERE id = 'a/one' AND version = ?",
                  std::string(c.takesIn ? "2" : "1")),
              1);
    EXPECT_EQ(Setting(mcpregistry::kSettingCDNVersion), c.takesIn ? "embedded-same" : c.stored);
  }
}

TEST_F(EmbeddedSnapshot, AFailedWriteLeavesTheCatalogueAsItWasAndTriesAgainNextStart) {
  OldCatalogueWithAnInstall();
  // A trigger that refuses one row mid-way makes the whole take-in fail, all or nothing.
  Exec(
      "CREATE TRIGGER refuse BEFORE INSERT ON registry_cache WHEN NEW.id = 'b/refused' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  LogLines log;
  auto store = Build(Gzip(R"([{"id":"a/first","name":"First"},{"id":"b/refused","name":"No"}])"), "embedded-new");
  EXPECT_EQ(log.Count(R"(snapshot seed: upsert \"b/refused\")"), 1) << log.All();
  EXPECT_EQ(Int("SELECT COUNT(*) FROM registry_cache"), 10);
  EXPECT_EQ(Setting(mcpregistry::kSettingCDNVersion), "<none>");
  // The index's insert trigger, set aside for the write, came back with the rollback.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM sqlite_master WHERE type = 'trigger' AND name = 'registry_cache_ai'"), 1);
  Exec("DROP TRIGGER refuse");
  auto again = Build(Gzip(R"([{"id":"a/first","name":"First"},{"id":"b/refused","name":"No"}])"), "embedded-new");
  EXPECT_EQ(Int("SELECT COUNT(*) FROM registry_cache"), 12);
  EXPECT_EQ(Setting(mcpregistry::kSettingCDNVersion), "embedded-new");
}

}  // namespace
