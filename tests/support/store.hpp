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
#include "db/queries.hpp"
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

  db::Queries W() { return db::Queries(db_->Write()); }
  db::Queries R() { return db::Queries(db_->Read()); }

  // Runs a statement of the test's own on the write pool and asserts success.
  template <typename... A>
  void Exec(std::string_view sql, const A&... args) {
    auto r = db_->Write().ExecContext(ctx_, sql, args...);
    ASSERT_TRUE(r) << sql << ": " << r.error().Message();
  }
  // A single integer from a statement of the test's own.
  template <typename... A>
  int64_t Int(std::string_view sql, const A&... args) {
    int64_t v = -1;
    auto st = db_->Write().QueryRowContext(ctx_, sql, args...).Scan(v);
    EXPECT_TRUE(st) << sql << ": " << (st ? "" : st.error().Message());
    return v;
  }
  // A single text from a statement of the test's own.
  template <typename... A>
  std::string Text(std::string_view sql, const A&... args) {
    std::string v;
    auto st = db_->Write().QueryRowContext(ctx_, sql, args...).Scan(v);
    EXPECT_TRUE(st) << sql << ": " << (st ? "" : st.error().Message());
    return v;
  }
  // A server row with the usual defaults.
  void AddServer(const std::string& id, const std::string& name, const std::string& routeStatus = "direct",
                 const std::string& configPath = "/cfg.json", const std::string& transport = "stdio",
                 const std::string& client = "claude");
  void AddRuleset(const std::string& id, const std::string& name);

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
