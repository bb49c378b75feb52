#include "serverlog/serverlog.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;
using namespace corvd::serverlog;

namespace {
fs::path TempDir() {
  auto d = fs::temp_directory_path() / ("corvd-serverlog-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
  fs::remove_all(d);
  return d;
}
std::string Slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
unsigned Mode(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}
}  // namespace

TEST(ServerLog, CleanedFileNameAndModes) {
  EXPECT_EQ(CleanName("my server/x"), "my_server_x");
  EXPECT_EQ(CleanName("é-ok_1"), "__-ok_1");  // two bytes, two underscores
  auto dir = TempDir() / "logs";
  auto lg = openWithSize(dir.string(), "my server/x", kDefaultMaxSize);
  ASSERT_TRUE(lg.has_value()) << lg.error().Message();
  EXPECT_EQ((*lg)->Path(), (dir / "my_server_x.log").string());
  EXPECT_EQ(Mode(dir), 0700u);
  EXPECT_EQ(Mode(dir / "my_server_x.log"), 0600u);
  fs::remove_all(dir.parent_path());
}

TEST(ServerLog, EventLineFormat) {
  auto dir = TempDir();
  auto lg = openWithSize(dir.string(), "s", kDefaultMaxSize);
  ASSERT_TRUE(lg.has_value());
  ASSERT_TRUE((*lg)->LogEvent("TOOL", {{"tool", "read file"}, {"decision", "a=b"}}).has_value());
  ASSERT_TRUE((*lg)->Write("plain\n").has_value());
  ASSERT_TRUE((*lg)->Write("").has_value());
  std::string text = Slurp(dir / "s.log");
  // "[2026-12-14T15:04:05+01:00] TOOL decision=a=b tool=read file\nplain\n"
  ASSERT_GE(text.size(), 2u);
  EXPECT_EQ(text[0], '[');
  auto close = text.find("] ");
  ASSERT_NE(close, std::string::npos);
  std::string stamp = text.substr(1, close - 1);
  EXPECT_EQ(stamp[4], '-');
  EXPECT_EQ(stamp[10], 'T');
  EXPECT_TRUE(stamp.back() == 'Z' || stamp[stamp.size() - 3] == ':') << stamp;
  EXPECT_EQ(text.substr(close), "] TOOL decision=a=b tool=read file\nplain\n");
  fs::remove_all(dir);
}

TEST(ServerLog, RotatesAtTheLimitKeepingThreeOldFiles) {
  auto dir = TempDir();
  auto lg = openWithSize(dir.string(), "s", 10);
  ASSERT_TRUE(lg.has_value());
  // Each write is exactly 10 bytes, so each one reaches the limit and rotates.
  for (char c : std::string("abcde")) ASSERT_TRUE((*lg)->Write(std::string(9, c)).has_value());
  EXPECT_EQ(Slurp(dir / "s.log"), "");
  EXPECT_EQ(Slurp(dir / "s.log.1"), std::string(9, 'e') + "\n");
  EXPECT_EQ(Slurp(dir / "s.log.2"), std::string(9, 'd') + "\n");
  EXPECT_EQ(Slurp(dir / "s.log.3"), std::string(9, 'c') + "\n");
  EXPECT_FALSE(fs::exists(dir / "s.log.4"));
  EXPECT_EQ(Mode(dir / "s.log"), 0600u);
  fs::remove_all(dir);
}

TEST(ServerLog, ContinuesAnExistingFile) {
  auto dir = TempDir();
  fs::create_directories(dir);
  { std::ofstream(dir / "s.log") << std::string(1024, 'x'); }
  auto lg = openWithSize(dir.string(), "s", 1024 + 50);
  ASSERT_TRUE(lg.has_value());
  ASSERT_TRUE((*lg)->Write(std::string(39, 'y')).has_value());
  EXPECT_FALSE(fs::exists(dir / "s.log.1"));
  ASSERT_TRUE((*lg)->Write(std::string(9, 'z')).has_value());  // 1024 + 40 + 10 = limit
  EXPECT_EQ(fs::file_size(dir / "s.log.1"), 1074u);
  fs::remove_all(dir);
}
