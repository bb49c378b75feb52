/*
 * Gives each test a fresh database in its own temporary folder, with the migrations run and a
 * secret store on top. Set-up goes folder, database, migrations, store, and tear-down runs the
 * other way, because each step rests on the one before. The SQL helpers go through the same write
 * handle as the store, so a test can inspect or alter rows behind the store's back.
 */
#pragma once
// A migrated store in a temporary folder and a secret store over it, for the credential tests.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "db/db.hpp"
#include "db/typed.hpp"
#include "migrate/migrate.hpp"
#include "secrets/store.hpp"

namespace corvd::testing {

inline secrets::Key KeyOf(uint8_t fill) {
  secrets::Key k;
  k.fill(fill);
  return k;
}

class CredentialStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "corvd-cred-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so the string itself then holds the folder's
    // path.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    auto d = db::Open(ctx_, dir_ + "/corvd.db");
    ASSERT_TRUE(d) << d.error().Message();
    db_ = std::move(*d);
    auto m = migrate::RunMigrations(db_->Write());
    ASSERT_TRUE(m) << m.error().Message();
    store_ = std::make_unique<secrets::SecretStore>(db_->Write(), KeyOf(0x11));
  }
  void TearDown() override {
    store_.reset();
    // The database is null here if set-up failed before opening it.
    if (db_) (void)db_->Close();
    db_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  template <typename... A>
  std::string Text(std::string_view sql, const A&... args) {
    auto v = db::typed::One<std::string>(db_->Write(), ctx_, sql, args...);
    EXPECT_TRUE(v) << sql << ": " << (v ? "" : v.error().Message());
    return v ? *v : std::string();
  }
  template <typename... A>
  int64_t Int(std::string_view sql, const A&... args) {
    auto v = db::typed::One<int64_t>(db_->Write(), ctx_, sql, args...);
    EXPECT_TRUE(v) << sql << ": " << (v ? "" : v.error().Message());
    return v ? *v : -1;
  }
  template <typename... A>
  void Exec(std::string_view sql, const A&... args) {
    auto r = db_->Write().ExecContext(ctx_, sql, args...);
    ASSERT_TRUE(r) << sql << ": " << r.error().Message();
  }

  base::Context ctx_ = base::Context::Background();
  std::string dir_;
  std::unique_ptr<db::DB> db_;
  std::unique_ptr<secrets::SecretStore> store_;
};

}  // namespace corvd::testing
