/*
 * Builds the store that each test gets to itself: SetUp makes a folder, opens the database there
 * and migrates it, and TearDown closes it and deletes the folder. The Add helpers insert rows
 * through the write pool, so they need a SetUp that succeeded. Their assertions end only the
 * helper; the test body goes on after a failure.
 */
#include "support/store.hpp"

#include "migrate/migrate.hpp"

namespace corvd::testing {

base::Result<std::unique_ptr<db::DB>> OpenMigratedStore(const std::filesystem::path& dir,
                                                        const db::OpenOptions& options) {
  auto ctx = base::Context::Background();
  auto d = db::Open(ctx, (dir / "corvd.db").string(), options);
  if (!d) return std::unexpected(d.error());
  auto m = migrate::RunMigrations((*d)->Write());
  // A failed migration closes the database before the error leaves, and the "migrate" prefix tells
  // it from an error of Open, which is passed on unchanged.
  if (!m) {
    (void)(*d)->Close();
    return std::unexpected(base::Wrap("migrate", m.error()));
  }
  return std::move(*d);
}

// options_ is read here, so a derived fixture has to set it before this runs, for instance in its
// constructor.
void StoreTest::SetUp() {
  dir_ = MakeTempDir("store");
  ASSERT_FALSE(dir_.empty());
  auto d = OpenMigratedStore(dir_, options_);
  ASSERT_TRUE(d) << d.error().Message();
  db_ = std::move(*d);
}

void StoreTest::TearDown() {
  // TearDown also runs after a failed SetUp, when db_ is still null. Closing comes before the
  // folder is removed, and the error code keeps remove_all from throwing over a filesystem error.
  if (db_) (void)db_->Close();
  db_.reset();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

void StoreTest::AddServer(const std::string& id, const std::string& name, const std::string& routeStatus,
                          const std::string& configPath, const std::string& transport, const std::string& client) {
  auto st = W<db::ServerQueries>().InsertServer(ctx_, {.id = id,
                                                       .name = name,
                                                       .client = client,
                                                       .config_path = configPath,
                                                       .transport = transport,
                                                       .conn_status = "unknown",
                                                       .route_status = routeStatus});
  ASSERT_TRUE(st) << st.error().Message();
}

void StoreTest::AddPlace(const std::string& serverId, const std::string& client, const std::string& configPath,
                         const std::string& name, bool routed) {
  db::ClientEntryQueries q(db_->Write());
  auto st = q.InsertClientEntry(ctx_, client, configPath, name, serverId);
  // Runs only if the insert succeeded; otherwise st keeps the insert's error for the assertion.
  if (st && routed) st = q.MarkClientEntryProtected(ctx_, db::NullString::Null(), client, configPath, name);
  ASSERT_TRUE(st) << st.error().Message();
}

void StoreTest::AddRuleset(const std::string& id, const std::string& name) {
  auto r = W<db::RulesetQueries>().InsertRuleset(ctx_, id, name);
  ASSERT_TRUE(r) << r.error().Message();
}

}  // namespace corvd::testing
