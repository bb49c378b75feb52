/*
 * Writes log files past their size limit and checks what is left on disk. A write that would
 * exceed the limit first moves the current file to ".1", shifts older backups up and drops the one
 * beyond the allowed number; the new text then starts a fresh file. The tests read the files back
 * after writing, first through the class itself and then through the logger that writes to such a
 * file.
 */
#include "base/rotating_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/log.hpp"

namespace fs = std::filesystem;
using corvd::base::RotatingFile;

namespace {
// Process id and test name keep parallel runs apart. Leftovers under the same name are removed
// first, since an existing file would be continued and spoil the sizes.
fs::path TempDir() {
  auto d = fs::temp_directory_path() / ("corvd-rot-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
  fs::remove_all(d);
  fs::create_directories(d);
  return d;
}
std::string Slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
}  // namespace

TEST(RotatingFile, CreatedPrivateAndRotatedKeepingBackups) {
  auto dir = TempDir();
  auto path = (dir / "corvd.log").string();
  // The limit is 100 bytes, with two backups kept. The umask set below would let a new file be
  // readable by others, so the mode 0600 checked later has to come from the class.
  RotatingFile f(path, 100, 2);
  ::umask(022);
  std::string line(60, 'a');
  line.back() = '\n';
  for (char c : std::string("abcde")) {
    std::string l(59, c);
    l += '\n';
    ASSERT_TRUE(f.Write(l).has_value());
  }
  // Each 60-byte line overflows a 100-byte file holding one line, so each write rotates.
  EXPECT_EQ(Slurp(path), std::string(59, 'e').append("\n"));
  // After the fifth write "e" is current, "d" is .1 and "c" is .2. The lines with "a" and "b" have
  // been pushed out.
  EXPECT_EQ(Slurp(path + ".1"), std::string(59, 'd').append("\n"));
  EXPECT_EQ(Slurp(path + ".2"), std::string(59, 'c').append("\n"));
  EXPECT_FALSE(fs::exists(path + ".3"));
  for (auto p : {path, path + ".1", path + ".2"}) {
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << p;
  }
  fs::remove_all(dir);
}

TEST(RotatingFile, ContinuesAnExistingFile) {
  auto dir = TempDir();
  auto path = (dir / "x.log").string();
  { std::ofstream(path) << std::string(50, 'x'); }
  RotatingFile f(path, 100, 1);
  // The 50 bytes already on disk count: 50 + 40 = 90 still fits into 100.
  ASSERT_TRUE(f.Write(std::string(40, 'y')).has_value());
  EXPECT_EQ(fs::file_size(path), 90u);
  // Here 90 + 20 = 110 is too much, so the 90 bytes move to the backup and the new file holds 20.
  ASSERT_TRUE(f.Write(std::string(20, 'z')).has_value());
  EXPECT_EQ(fs::file_size(path), 20u);
  EXPECT_EQ(fs::file_size(path + ".1"), 90u);
  fs::remove_all(dir);
}

TEST(Log, LinesReachTheFileWithOneLineFeed) {
  auto dir = TempDir();
  auto path = (dir / "corvd.log").string();
  corvd::base::log::SetStderrEnabled(false);
  // The limit is 10 << 20 = 10485760 bytes, far more than two short lines, so no rotation takes
  // place.
  ASSERT_TRUE(corvd::base::log::AddFile(path, 10 << 20, 2).has_value());
  corvd::base::log::Printf("corvd: started {}", 1);
  corvd::base::log::Line("corvd: done\n");
  // Closing the file before it is read also detaches it from the logger, so later tests do not
  // write into a removed folder.
  corvd::base::log::CloseFile();
  corvd::base::log::SetStderrEnabled(true);
  // The first message had no line feed and the second had one; both end with exactly one in the
  // file.
  EXPECT_EQ(Slurp(path), "corvd: started 1\ncorvd: done\n");
  fs::remove_all(dir);
}
