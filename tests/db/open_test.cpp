#include "db/db.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "db/test_store.hpp"

namespace corvd::db {
namespace {

using corvd::testing::MakeTempDir;

TEST(Open, CreatesMissingFolderWithWal) {
  auto dir = MakeTempDir();
  auto path = dir / "a" / "b" / "corvd.db";
  auto ctx = base::Context::Background();
  auto db = Open(ctx, path.string());
  ASSERT_TRUE(db) << db.error().Message();
  struct stat st{};
  ASSERT_EQ(::stat((dir / "a" / "b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((dir / "a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(std::filesystem::exists(path));
  std::string mode;
  ASSERT_TRUE((*db)->Read().QueryRowContext(ctx, "PRAGMA journal_mode").Scan(mode));
  EXPECT_EQ(mode, "wal");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace corvd::db
