#pragma once
// A store opened in a temporary folder and migrated to the full schema, and the StoreTest base that
// the tests over the store share.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "db/db.hpp"
#include "db/queries_approvals.hpp"
#include "db/queries_audit.hpp"
#include "db/queries_caches.hpp"
#include "db/queries_client_entries.hpp"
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
#include "support/temp_dir.hpp"

namespace corvd::testing {

// Opens <dir>/corvd.db and runs the migrations.
base::Result<std::unique_ptr<db::DB>> OpenMigratedStore(const std::filesystem::path& dir,
                                                        const db::OpenOptions& options = {});

// The JSON text of a value as the REST API writes it.
template <typename T>
std::string ToJson(const T& v) {
  return base::json::Marshal(boost::json::value_from(v));
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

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
    auto r = db::typed::Exec(db_->Write(), ctx_, sql, args...);
    ASSERT_TRUE(r) << sql << ": " << r.error().Message();
  }
  // A single integer from a statement of the test's own.
  template <typename... A>
  int64_t Int(std::string_view sql, const A&... args) {
    auto v = db::typed::One<int64_t>(db_->Write(), ctx_, sql, args...);
    EXPECT_TRUE(v) << sql << ": " << (v ? "" : v.error().Message());
    return v ? *v : -1;
  }
  // A single text from a statement of the test's own.
  template <typename... A>
  std::string Text(std::string_view sql, const A&... args) {
    auto v = db::typed::One<std::string>(db_->Write(), ctx_, sql, args...);
    EXPECT_TRUE(v) << sql << ": " << (v ? "" : v.error().Message());
    return v ? *v : std::string();
  }
  // A server row with the usual defaults.
  void AddServer(const std::string& id, const std::string& name, const std::string& routeStatus = "direct",
                 const std::string& configPath = "/cfg.json", const std::string& transport = "stdio",
                 const std::string& client = "claude");
  void AddRuleset(const std::string& id, const std::string& name);
  // A place of the server: its entry, by name, in a client's file; routed: the entry there is ours.
  void AddPlace(const std::string& serverId, const std::string& client, const std::string& configPath,
                const std::string& name, bool routed);

  template <typename T>
  static std::string Json(const T& v) {
    return ToJson(v);
  }

  base::Context ctx_ = base::Context::Background();
  db::OpenOptions options_;
  std::filesystem::path dir_;
  std::unique_ptr<db::DB> db_;
};

}  // namespace corvd::testing
