// The corvd program's entry: faces, flags, exit statuses and the legacy folder copy.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "cmd/corvd/datadir.hpp"
#include "run_corvd.hpp"

namespace fs = std::filesystem;
using namespace corvd::testing;

TEST(Entry, VersionWithOneOrTwoDashes) {
  auto home = MakeHome("version");
  for (std::string args : {"--version", "-version", "serve -version", "-version -install-service", "-version=true"}) {
    auto r = RunCorvd(home, args);
    EXPECT_EQ(r.status, 0) << args;
    EXPECT_EQ(r.err, "corvd 1.0.0\n") << args;
  }
  fs::remove_all(home);
}

TEST(Entry, FlagErrorsExitTwoAndHelpZero) {
  auto home = MakeHome("flags");
  auto r = RunCorvd(home, "--port abc");
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("invalid value \"abc\" for flag -port"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("-bind-addr string"), std::string::npos) << r.err;
  r = RunCorvd(home, "serve --no-such-flag");
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("flag provided but not defined: -no-such-flag"), std::string::npos);
  r = RunCorvd(home, "-h");
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.err.find("Port to listen on (default 8765)"), std::string::npos);
  fs::remove_all(home);
}

TEST(Entry, CommandWordsAreCaseSensitiveAndPendingOnesSaySo) {
  auto home = MakeHome("words");
  auto r = RunCorvd(home, "audit");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "usage: corvd audit <subcommand>\nsubcommands: verify\n");
  r = RunCorvd(home, "_sandbox-init x");
  EXPECT_EQ(r.status, 1);
  // "Serve" names no command: the daemon face, and the flags after the word are ignored. A held lock
  // with a port file makes that daemon report the running one and exit at once.
  fs::create_directories(home / ".corvd");
  auto lock = corvd::cmd::acquireSingletonLock((home / ".corvd" / "corvd.lock").string());
  ASSERT_TRUE(lock.has_value());
  std::ofstream(home / ".corvd" / "corvd.port") << "4321";
  r = RunCorvd(home, "Serve --port abc");
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.err.find("corvd: already running on port 4321"), std::string::npos) << r.err;
  (*lock)();
  fs::remove_all(home);
}

TEST(Entry, ShimAliasByProgramName) {
  auto home = MakeHome("alias");
  auto link = home / "quillmere-agent";
  fs::create_symlink(CorvdBinary(), link);
  // The shim face: without a daemon it reports that it cannot find the gateway.
  auto r = RunCorvd(home, "--server x", link.string());
  EXPECT_NE(r.err.find("CORVD_GATEWAY_URL is required"), std::string::npos) << r.err;
  auto withExt = home / "quillmere-agent.exe";
  fs::create_symlink(CorvdBinary(), withExt);
  r = RunCorvd(home, "--version", withExt.string());
  EXPECT_EQ(r.err, "corvd 1.0.0\n");  // not matched: dispatches normally
  fs::remove_all(home);
}

TEST(Entry, LegacyFolderCopiedOnceForAnyCommand) {
  auto home = MakeHome("legacy");
  fs::create_directories(home / ".quillmere" / "logs");
  std::ofstream(home / ".quillmere" / "quillmere.db") << "DB";
  std::ofstream(home / ".quillmere" / "quillmere.db-wal") << "WAL";
  std::ofstream(home / ".quillmere" / "logs" / "s.log") << "LOG";
  ::chmod((home / ".quillmere" / "quillmere.db").c_str(), 0600);
  ::chmod((home / ".quillmere" / "logs").c_str(), 0750);

  auto r = RunCorvd(home, "status");
  std::string legacy = (home / ".quillmere").string(), fresh = (home / ".corvd").string();
  EXPECT_NE(r.err.find("corvd: migrated data from " + legacy + " to " + fresh + "\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("corvd: old data preserved at " + legacy + " — delete when ready\n"), std::string::npos);
  EXPECT_TRUE(fs::exists(home / ".corvd" / "corvd.db"));
  EXPECT_FALSE(fs::exists(home / ".corvd" / "quillmere.db"));
  EXPECT_TRUE(fs::exists(home / ".corvd" / "quillmere.db-wal"));  // companions keep their names
  EXPECT_TRUE(fs::exists(home / ".corvd" / "logs" / "s.log"));
  struct stat st {};
  ::stat((home / ".corvd" / "corvd.db").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ::stat((home / ".corvd" / "logs").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0750u);
  ::stat((home / ".corvd").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(fs::exists(home / ".quillmere" / "quillmere.db"));

  r = RunCorvd(home, "status");
  EXPECT_EQ(r.err.find("migrated"), std::string::npos) << r.err;
  fs::remove_all(home);
}

TEST(Entry, FailedLegacyCopyRemovesThePartialFolder) {
  auto home = MakeHome("legacyfail");
  fs::create_directories(home / ".quillmere");
  std::ofstream(home / ".quillmere" / "a.txt") << "A";
  // Tests may run as root, who reads any file: a link to nowhere is an entry that cannot be read.
  fs::create_symlink(home / "missing", home / ".quillmere" / "b.link");
  auto r = RunCorvd(home, "status");
  EXPECT_NE(r.err.find("corvd: migration warning: copy failed: open src " + (home / ".quillmere" / "b.link").string()),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("— removing partial " + (home / ".corvd").string() + " for retry"), std::string::npos);
  EXPECT_FALSE(fs::exists(home / ".corvd"));
  EXPECT_TRUE(fs::exists(home / ".quillmere" / "a.txt"));
  fs::remove_all(home);
}

TEST(Entry, SecondInstanceReportsThePortOrTheLock) {
  auto home = MakeHome("second");
  fs::create_directories(home / ".corvd");
  auto lock = corvd::cmd::acquireSingletonLock((home / ".corvd" / "corvd.lock").string());
  ASSERT_TRUE(lock.has_value());

  auto r = RunCorvd(home, "serve");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "corvd: another instance is already running (lock: " + (home / ".corvd" / "corvd.lock").string() + ")\n");

  std::ofstream(home / ".corvd" / "corvd.port") << " 43210\n";
  r = RunCorvd(home, "serve --port 0");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err,
            "corvd 1.0.0 listening on http://localhost:43210/\ncorvd: already running on port 43210 — exiting\n");
  EXPECT_FALSE(fs::exists(home / ".corvd" / "corvd.log"));  // the second instance touched no log
  (*lock)();
  fs::remove_all(home);
}
