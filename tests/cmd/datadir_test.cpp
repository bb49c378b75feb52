/*
 * Tests the data folder's helpers: the single-instance lock, the port file and the file copy. Each
 * test works in a folder of its own from Tmp and removes it at the end. A successful
 * acquireSingletonLock returns a callable, and the lock stays held until that is called.
 */
#include "cmd/corvd/datadir.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;
using namespace corvd::cmd;

namespace {
fs::path Tmp(const std::string& tag) {
  // The process id keeps test programs running side by side apart; a folder left by an earlier
  // process with the same id is cleared first.
  auto d = fs::temp_directory_path() / ("corvd-datadir-" + tag + "-" + std::to_string(::getpid()));
  fs::remove_all(d);
  fs::create_directories(d);
  return d;
}
}  // namespace

TEST(DataDir, LockIsExclusiveUntilReleased) {
  auto d = Tmp("lock");
  auto path = (d / "corvd.lock").string();
  auto first = acquireSingletonLock(path);
  ASSERT_TRUE(first.has_value());
  // The second attempt comes from the same process. A plain fcntl record lock, which belongs to
  // the process, would let it through.
  auto held = acquireSingletonLock(path);
  ASSERT_FALSE(held.has_value());
  EXPECT_TRUE(held.error().Is(corvd::base::ErrorKind::Busy));  // the one case meaning "another instance"
  // A lock file that cannot be opened is no sign of another instance.
  auto unopenable = acquireSingletonLock((d / "missing" / "corvd.lock").string());
  ASSERT_FALSE(unopenable.has_value());
  EXPECT_FALSE(unopenable.error().Is(corvd::base::ErrorKind::Busy));
  (*first)();
  auto again = acquireSingletonLock(path);
  ASSERT_TRUE(again.has_value());
  (*again)();
  // Releasing leaves the lock file in place, and nothing is written into it.
  EXPECT_EQ(fs::file_size(path), 0u);
  fs::remove_all(d);
}

TEST(DataDir, PortFileDigitsOnlyPrivate) {
  auto d = Tmp("port");
  auto path = (d / "corvd.port").string();
  ASSERT_TRUE(WritePortFile(path, 8765).has_value());
  std::ifstream in(path);
  std::string content((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(content, "8765");
  struct stat st {};
  ::stat(path.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The shorter number must replace the whole content: without truncation, 1 over 8765 would read
  // 1765.
  ASSERT_TRUE(WritePortFile(path, 1).has_value());  // a stale file is overwritten
  EXPECT_EQ(ReadPortFile(path), "1");
  EXPECT_EQ(ReadPortFile((d / "none").string()), "");
  fs::remove_all(d);
}

TEST(DataDir, CopyFileErrorsNameTheirStep) {
  auto d = Tmp("copy");
  auto r = copyFile((d / "missing").string(), (d / "out").string(), 0600);
  ASSERT_FALSE(r.has_value());
  // The message names the step and path first, then the failed system operation with its reason.
  EXPECT_EQ(r.error().Message(), "open src " + (d / "missing").string() + ": open " + (d / "missing").string() +
                                     ": no such file or directory");
  std::ofstream(d / "in") << "x";
  r = copyFile((d / "in").string(), (d / "nodir" / "out").string(), 0600);
  ASSERT_FALSE(r.has_value());
  // Finding the text at position 0 makes this a prefix check, which leaves the system's reason
  // open.
  EXPECT_EQ(r.error().Message().rfind("create dst " + (d / "nodir" / "out").string() + ": ", 0), 0u);
  ASSERT_TRUE(copyFile((d / "in").string(), (d / "out").string(), 0640).has_value());
  struct stat st {};
  ::stat((d / "out").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  fs::remove_all(d);
}
