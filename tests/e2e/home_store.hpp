#pragma once
// The store of a test's HOME, opened and migrated as the daemon would find it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>

#include "db/db.hpp"
#include "migrate/migrate.hpp"
#include "support/temp_dir.hpp"

namespace corvd::testing {

inline std::unique_ptr<db::DB> OpenStore(const TempHome& home) {
  std::filesystem::create_directories(home.DataDir());
  ::chmod(home.DataDir().c_str(), 0700);
  auto d = db::Open(base::Context::Background(), home.DataDir() + "/corvd.db");
  EXPECT_TRUE(d) << d.error().Message();
  if (!d) return nullptr;
  auto m = migrate::RunMigrations((*d)->Write());
  EXPECT_TRUE(m) << m.error().Message();
  return std::move(*d);
}

}  // namespace corvd::testing
