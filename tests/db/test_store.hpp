/*
 * Gives each test a migrated store of its own on disk and short helpers to fill and inspect it.
 * SetUp makes a folder, opens the store in it and runs the migrations; TearDown closes the store
 * and then deletes the folder. In between, the helpers all work on the one db_ and ctx_, so they
 * are usable only once SetUp has succeeded. Failures are reported through the test framework, not
 * returned to the caller.
 */
#pragma once
// A fresh store in a temporary folder, migrated to the full schema, for the store's tests.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "base/json.hpp"
#include "db/db.hpp"
#include "db/queries_approvals.hpp"
#include "db/queries_audit.hpp"
#include "db/queries_caches.hpp"
#include "db/queries_clients.hpp"
#include "db/queries_credential_bindings.hpp"
#include "db/queries_exec_sessions.hpp"
#include "db/queries_guard.hpp"
#include "db/queries_integrity.hpp"
#include "db/queries_llm_calls.hpp"
#include "db/queries_native_tool_filters.hpp"
#include "db/queries_oauth_tokens.hpp"
#include "db/queries_project_bindings.hpp"
#include "db/queries_projects.hpp"
#include "db/queries_registry.hpp"
#include "db/queries_rulesets.hpp"
#include "db/queries_secrets.hpp"
#include "db/queries_security.hpp"
#include "db/queries_server_cards.hpp"
#include "db/queries_servers.hpp"
#include "db/queries_settings.hpp"
#include "db/queries_team.hpp"
#include "db/queries_token_optimizer_policies.hpp"
#include "db/queries_usage.hpp"
#include "db/queries_vaults.hpp"
#include "db/typed.hpp"
#include "migrate/migrate.hpp"

namespace corvd::testing {

inline std::filesystem::path MakeTempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "corvd-db-XXXXXX").string();
  // mkdtemp replaces the X's inside tmpl itself, which is why tmpl afterwards holds the name of
  // the created folder. A failure is only reported, and the path is returned all the same.
  char* dir = ::mkdtemp(tmpl.data());
  EXPECT_NE(dir, nullptr);
  return std::filesystem::path(tmpl);
}

// The JSON text of a value as the REST API writes it.
template <typename T>
std::string ToJson(const T& v) {
  return base::json::Marshal(boost::json::value_from(v));
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = MakeTempDir();
    // options_ is read here, so a derived fixture that wants other options must set them before
    // this SetUp runs.
    auto db = db::Open(ctx_, (dir_ / "corvd.db").string(), options_);
    ASSERT_TRUE(db) << db.error().Message();
    db_ = std::move(*db);
    auto m = migrate::RunMigrations(db_->Write());
    ASSERT_TRUE(m) << m.error().Message();
  }
  void TearDown() override {
    // TearDown also runs after a failed SetUp, when db_ may still be null. The store is closed
    // before its folder is removed, and the error code keeps a failed removal from throwing.
    if (db_) (void)db_->Close();
    db_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // A family of statements over the write or the read pool: W<db::ServerQueries>().
  template <typename Family>
  Family W() {
    return Family(db_->Write());
  }
  template <typename Family>
  Family R() {
    return Family(db_->Read());
  }

  // Runs a statement of the test's own on the write pool and asserts success.
  template <typename... A>
  void Exec(std::string_view sql, const A&... args) {
    // The arguments are handed on separately from the SQL text, so values need no quoting by the
    // test.
    auto r = db::typed::Exec(db_->Write(), ctx_, sql, args...);
    ASSERT_TRUE(r) << sql << ": " << r.error().Message();
  }
  // A single integer from a statement of the test's own.
  template <typename... A>
  int64_t Int(std::string_view sql, const A&... args) {
    auto v = db::typed::One<int64_t>(db_->Write(), ctx_, sql, args...);
    EXPECT_TRUE(v) << sql << ": " << (v ? "" : v.error().Message());
    // After a failure is reported the test goes on with -1, which some queries also return as a
    // real answer, so look for the reported error first.
    return v ? *v : -1;
  }
  // A server row with the usual defaults.
  void AddServer(const std::string& id, const std::string& name, const std::string& routeStatus = "direct",
                 const std::string& configPath = "/cfg.json", const std::string& transport = "stdio",
                 const std::string& client = "claude") {
    auto st = db::ServerQueries(db_->Write())
                  .InsertServer(ctx_, {.id = id,
                                       .name = name,
                                       .client = client,
                                       .config_path = configPath,
                                       .transport = transport,
                                       .conn_status = "unknown",
                                       .route_status = routeStatus});
    ASSERT_TRUE(st) << st.error().Message();
  }
  void AddRuleset(const std::string& id, const std::string& name) {
    auto r = db::RulesetQueries(db_->Write()).InsertRuleset(ctx_, id, name);
    ASSERT_TRUE(r) << r.error().Message();
  }
  template <typename... A>
  std::string Text(std::string_view sql, const A&... args) {
    auto v = db::typed::One<std::string>(db_->Write(), ctx_, sql, args...);
    EXPECT_TRUE(v) << sql << ": " << (v ? "" : v.error().Message());
    // A failed query is reported and then reads as an empty string.
    return v ? *v : std::string();
  }

  template <typename T>
  static std::string Json(const T& v) {
    // Being a member, this can be called unqualified from fixtures in other namespaces.
    return ToJson(v);
  }

  base::Context ctx_ = base::Context::Background();
  db::OpenOptions options_;
  std::filesystem::path dir_;
  std::unique_ptr<db::DB> db_;
};

}  // namespace corvd::testing
