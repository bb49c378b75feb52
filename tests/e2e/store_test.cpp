// The daemon's store end to end: writes the store refuses are answered as failures, reads after
// an idle spell wait for their locks, a damaged store is left byte for byte, and a data folder
// that cannot be written is named as such.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "cli_run.hpp"
#include "daemon.hpp"
#include "home_store.hpp"
#include "support/damaged_page.hpp"
#include "support/file_size_limit.hpp"
#include "support/files.hpp"
#include "support/shell.hpp"

namespace fs = std::filesystem;
using namespace corvd::testing;
using namespace std::chrono_literals;

namespace {

const corvd::http::Headers kJSON{{"Content-Type", "application/json"}};

// The names of the rows a list route answers with.
std::vector<std::string> Names(int port, const std::string& path) {
  std::vector<std::string> out;
  auto r = Call(port, "GET", path);
  EXPECT_EQ(r.status, 200) << path << ": " << r.body;
  boost::system::error_code ec;
  auto v = boost::json::parse(r.body, ec);
  if (ec || !v.is_array()) return out;
  for (const auto& e : v.as_array())
    if (const auto* n = e.as_object().if_contains("name")) out.emplace_back(n->as_string());
  return out;
}

bool Has(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// A write of one setting; the answer's status.
int SetApprovalTimeout(int port, int seconds) {
  return Call(port, "PUT", "/api/settings/approval-timeout", kJSON,
              "{\"timeout_seconds\":" + std::to_string(seconds) + "}")
      .status;
}

// How many descriptors of process pid are open on the file at path: one per store connection.
int StoreFilesOpen(int pid, const std::string& path) {
  int n = 0;
  std::error_code ec;
  for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec))
    if (fs::read_symlink(fd.path(), ec) == path) ++n;
  return n;
}

}  // namespace

// With a store that cannot be written, every write that returns its row answers a failure with
// its cause in the log, and none of them left a row behind.
TEST(Store, WritesTheStoreRefusesAreFailuresAndLeaveNothing) {
  TempHome home;
  // A write over the limit then fails instead of ending the daemon (the disposition is inherited).
  auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  Daemon d(home.Path());
  std::signal(SIGXFSZ, oldHandler);
  int port = d.WaitListening();
  ASSERT_GT(port, 0) << d.Stderr();
  StopOnExit stop{d};
  auto base = Call(port, "POST", "/api/rulesets", kJSON, R"({"name":"base"})");
  ASSERT_EQ(base.status, 201) << base.body;
  const std::string baseID(boost::json::parse(base.body).at("id").as_string());

  ASSERT_TRUE(LimitFileSizeOf(d.Pid(), 1));
  struct Write {
    std::string path, body;
  };
  const std::vector<Write> writes = {
      {"/api/rulesets", R"({"name":"refused"})"},
      {"/api/rulesets/" + baseID + "/clone", R"({"name":"refused clone"})"},
      {"/api/token-optimizer-policies", R"({"name":"refused policy"})"},
  };
  for (const auto& w : writes) {
    auto r = Call(port, "POST", w.path, kJSON, w.body);
    EXPECT_GE(r.status, 500) << w.path << ": " << r.status << " " << r.body;
  }
  ASSERT_TRUE(LimitFileSizeOf(d.Pid(), 0));

  auto rulesets = Names(port, "/api/rulesets");
  EXPECT_TRUE(Has(rulesets, "base"));
  EXPECT_FALSE(Has(rulesets, "refused"));
  EXPECT_FALSE(Has(rulesets, "refused clone"));
  EXPECT_FALSE(Has(Names(port, "/api/token-optimizer-policies"), "refused policy"));
  for (const std::string& line :
       {std::string("rest: POST /api/rulesets: 500 "), "rest: POST /api/rulesets/" + baseID + "/clone: 500 ",
        std::string("rest: POST /api/token-optimizer-policies: 500 failed to create policy")}) {
    auto at = d.Stderr().find(line);
    ASSERT_NE(at, std::string::npos) << line << "\n" << d.Stderr();
    auto end = d.Stderr().find('\n', at);
    EXPECT_NE(d.Stderr().substr(at, end - at).find(" (cause: "), std::string::npos) << d.Stderr().substr(at, end - at);
  }
  // Once the store can be written again, so can the same rows.
  auto again = Call(port, "POST", "/api/rulesets", kJSON, R"({"name":"refused"})");
  EXPECT_EQ(again.status, 201) << again.body;
}

// A daemon that was used, then left alone until every store connection closed, answers a page's
// worth of reads at once, each from a fresh connection, without one failure.
TEST(Store, AUsedDaemonLeftAloneAnswersSixteenReadsAtOnce) {
  TempHome home;
  // Connections close after two idle seconds instead of sixty: the same closing, sooner.
  Daemon d(home.Path(), {"serve", "--port", "0", "--no-browser", "--no-tray"}, {{"CORVD_STORE_IDLE_CLOSE", "2"}});
  int port = d.WaitListening();
  ASSERT_GT(port, 0) << d.Stderr();
  StopOnExit stop{d};
  for (int i = 0; i < 300; ++i) ASSERT_EQ(SetApprovalTimeout(port, 60 + i), 200);
  const std::vector<std::string> reads = {
      "/api/rulesets",
      "/api/servers",
      "/api/token-optimizer-policies",
      "/api/clients/defaults",
      "/api/status",
      "/api/override",
      "/api/needs-attention",
      "/api/clients",
      "/api/settings/log-only-mode",
      "/api/projects",
      "/api/activity",
      "/api/audit/summary",
      "/api/scanner/detections/count",
      "/api/settings/approval-timeout",
      "/api/vaults",
      "/api/secrets",
  };
  ASSERT_EQ(reads.size(), 16u);
  const std::string store = home.DataDir() + "/corvd.db";
  for (int round = 0; round < 10; ++round) {
    // Every connection of the store closed, the writer last (it folds the log into the store and
    // deletes it), as a minute's pause after a write leaves it: the first reads after it open new
    // connections at once, and one of them rebuilds the log's index while the others wait.
    // A loaded machine (a sanitizer build beside other tests) runs the daemon's own store tasks
    // slowly, and the moment when none of them holds a connection comes later.
    ASSERT_TRUE(Eventually([&] { return StoreFilesOpen(d.Pid(), store) == 0 && !fs::exists(store + "-wal"); }, 90s))
        << "round " << round << ": " << StoreFilesOpen(d.Pid(), store) << " store files open, log "
        << (fs::exists(store + "-wal") ? "present" : "gone") << "\n"
        << d.Stderr();
    std::vector<std::future<Reply>> answers;
    for (const auto& path : reads)
      answers.push_back(std::async(std::launch::async, [port, path] { return Call(port, "GET", path); }));
    for (size_t i = 0; i < reads.size(); ++i) {
      auto r = answers[i].get();
      EXPECT_GT(r.status, 0) << reads[i] << ": " << r.body;
      EXPECT_LT(r.status, 500) << "round " << round << " " << reads[i] << ": " << r.body;
    }
    // A write after the reads, as the daemon's own tasks make: the writer then closes last.
    ASSERT_EQ(SetApprovalTimeout(port, 90 + round), 200);
  }
  EXPECT_EQ(d.Stderr().find("database is locked"), std::string::npos) << d.Stderr();
}

// A store whose pages are damaged, with the log of a process that died beside it: the daemon
// says so and leaves both files byte for byte.
TEST(Store, ADamagedStoreAndItsLogAreLeftByteForByte) {
  TempHome home;
  {
    Daemon first(home.Path());
    ASSERT_GT(first.WaitListening(), 0) << first.Stderr();
    first.Signal(SIGTERM);
    ASSERT_EQ(first.WaitExit(), 0) << first.Stderr();
  }
  const std::string store = home.DataDir() + "/corvd.db";
  // A writer that dies without folding its log into the store.
  Shell("sqlite3 -cmd '.dbconfig no_ckpt_on_close on' " + store +
        " \"INSERT INTO settings (key, value) VALUES ('in_the_log', '1')\"");
  ASSERT_TRUE(fs::exists(store + "-wal"));
  {
    // The header's page size, past the first 16 bytes that name the format.
    std::fstream f(store, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(16);
    f.write("\x00\x07", 2);
  }
  const std::string storeBytes = ReadText(store), logBytes = ReadText(store + "-wal");

  Daemon d(home.Path());
  EXPECT_EQ(d.WaitExit(), 1);
  EXPECT_NE(d.Stderr().find("corvd: the store " + store +
                            " cannot be read (file is not a database: its header is damaged (page size 7)); it is "
                            "left as it is.\n"),
            std::string::npos)
      << d.Stderr();
  EXPECT_TRUE(ReadText(store) == storeBytes) << "the store was rewritten";
  ASSERT_TRUE(fs::exists(store + "-wal")) << "the log was deleted";
  EXPECT_TRUE(ReadText(store + "-wal") == logBytes) << "the log was rewritten";
}

// A damaged page deep inside the store (an index's root, which no start reads) does not slow or
// stop the start: the check of every page that follows it finds it. From then on nothing reaches
// the file, reads go on, and the health answer, `corvd status`, `corvd doctor` and the log say
// so. The next start reads every page first, and refuses the store with the way out.
TEST(Store, DamageDeepInsideIsFoundAfterTheStartAndStopsTheWrites) {
  TempHome home;
  {
    Daemon first(home.Path());
    ASSERT_GT(first.WaitListening(), 0) << first.Stderr();
    first.Signal(SIGTERM);
    ASSERT_EQ(first.WaitExit(), 0) << first.Stderr();
  }
  const std::string store = home.DataDir() + "/corvd.db";
  // Every page in the file itself, so that the damage below is what a reader meets.
  (void)ShellOutput("sqlite3 " + store + " 'PRAGMA wal_checkpoint(TRUNCATE)'");
  ASSERT_TRUE(OverwriteRootPage(store, "idx_audit_scanner_time"));
  const std::string storeBytes = ReadText(store);

  Daemon d(home.Path());
  const int port = d.WaitListening();
  ASSERT_GT(port, 0) << d.Stderr();
  std::string health;
  for (int i = 0; i < 600; ++i) {
    health = Call(port, "GET", "/api/health").body;
    if (health.find("\"store\":\"damaged\"") != std::string::npos) break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_NE(health.find("\"store\":\"damaged\""), std::string::npos) << health;
  EXPECT_NE(health.find("\"store_error\":\"the store's file is damaged (database disk image is malformed"),
            std::string::npos)
      << health;
  EXPECT_TRUE(d.WaitFor("corvd: the store " + store + " is damaged (")) << d.Stderr();

  EXPECT_NE(SetApprovalTimeout(port, 77), 200);
  EXPECT_EQ(Call(port, "GET", "/api/settings/approval-timeout").status, 200);  // reads go on

  auto status = RunCli(home.Path(), {"status"});
  EXPECT_NE(status.out.find("Writes stopped: the store's file is damaged"), std::string::npos) << status.out;
  auto doctor = RunCli(home.Path(), {"doctor", "--json"});
  EXPECT_NE(doctor.out.find("\"name\": \"store\""), std::string::npos) << doctor.out;
  EXPECT_NE(doctor.out.find("mv " + store + " " + store + ".damaged"), std::string::npos) << doctor.out;

  d.Signal(SIGTERM);
  EXPECT_EQ(d.WaitExit(), 0) << d.Stderr();
  EXPECT_TRUE(ReadText(store) == storeBytes) << "the damaged store was written";

  Daemon next(home.Path());
  EXPECT_EQ(next.WaitExit(), 1);
  EXPECT_NE(next.Stderr().find("corvd: the store " + store +
                               " cannot be read (database disk image is malformed); it is left as it is.\n"),
            std::string::npos)
      << next.Stderr();
  EXPECT_TRUE(ReadText(store) == storeBytes) << "the damaged store was written";
}

// A store this user cannot write (made root's by one run as root, or restored read-only) is named
// at start with the file and the way out, not found one failed write at a time.
TEST(Store, AStoreThatCannotBeWrittenIsNamedAtStart) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  TempHome home;
  (void)OpenStore(home);
  const std::string store = home.DataDir() + "/corvd.db";
  const uid_t other = 1001;
  for (const auto& p : {home.Path(), home.DataDir(), store}) ASSERT_EQ(::chown(p.c_str(), other, other), 0) << p;
  const struct {
    uid_t owner;
    mode_t mode;
  } cases[] = {{0, 0644}, {other, 0444}};
  for (const auto& c : cases) {
    ASSERT_EQ(::chown(store.c_str(), c.owner, c.owner), 0);
    ASSERT_EQ(::chmod(store.c_str(), c.mode), 0);
    Daemon d(home.Path(),
             {"--reuid=1001", "--regid=1001", "--clear-groups", CorvdPath(), "serve", "--port", "0", "--no-browser",
              "--no-tray"},
             {}, "/usr/bin/setpriv");
    EXPECT_EQ(d.WaitExit(), 1);
    EXPECT_NE(d.Stderr().find(fmt::format("the store's file {} cannot be written: permission denied (it belongs to "
                                          "uid {} with mode {:04o}; this is uid 1001).\n       Make it this user's "
                                          "and writable, e.g.: sudo chown 1001 {} && chmod u+rw {}",
                                          store, c.owner, c.mode, store, store)),
              std::string::npos)
        << d.Stderr();
  }
}

// A daemon killed at any moment of its first start (its migrations included) leaves a store the
// next start completes.
TEST(Store, AKillDuringTheFirstStartLeavesAStoreTheNextStartCompletes) {
  TempHome home;
  for (int delayMs = 0; delayMs <= 1500; delayMs += 100) {
    Daemon d(home.Path());
    std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
    d.Signal(SIGKILL);
    (void)d.WaitExit();
  }
  Daemon last(home.Path());
  ASSERT_GT(last.WaitListening(), 0) << last.Stderr();
  EXPECT_EQ(ShellOutput("sqlite3 -readonly " + home.DataDir() + "/corvd.db 'SELECT dirty FROM schema_migrations'"),
            "0\n");
}

// A data folder this user cannot write is named as such, with or without a lock file and a port
// file left there, never taken for a running daemon.
TEST(Store, ADataFolderThatCannotBeWrittenIsNamed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  TempHome home;
  const uid_t other = 1001;
  ASSERT_EQ(::chown(home.Path().c_str(), other, other), 0);
  fs::create_directories(home.DataDir());
  ASSERT_EQ(::chown(home.DataDir().c_str(), other, other), 0);
  ASSERT_EQ(::chmod(home.DataDir().c_str(), 0500), 0);
  auto runAsOther = [&] {
    Daemon d(home.Path(),
             {"--reuid=1001", "--regid=1001", "--clear-groups", CorvdPath(), "serve", "--port", "0", "--no-browser",
              "--no-tray"},
             {}, "/usr/bin/setpriv");
    int status = d.WaitExit();
    return std::make_pair(status, d.Stderr());
  };
  const std::string mend =
      "\n       The store, the lock and the log live there: make the folder writable for this user";

  auto [status, err] = runAsOther();
  EXPECT_EQ(status, 1);
  EXPECT_TRUE(err.starts_with("corvd: the data folder " + home.DataDir() + " cannot be written: open " +
                              home.DataDir() + "/corvd.lock: permission denied" + mend))
      << err;

  // A lock file and a port file from an earlier run, both the user's own.
  for (const char* name : {"corvd.lock", "corvd.port"}) {
    const std::string p = home.DataDir() + "/" + name;
    std::ofstream(p) << (std::string(name) == "corvd.port" ? "43210" : "");
    ASSERT_EQ(::chown(p.c_str(), other, other), 0);
    ASSERT_EQ(::chmod(p.c_str(), 0600), 0);
  }
  std::tie(status, err) = runAsOther();
  EXPECT_EQ(status, 1);
  EXPECT_TRUE(err.starts_with("corvd: the data folder " + home.DataDir() + " cannot be written: access " +
                              home.DataDir() + ": permission denied" + mend))
      << err;
  EXPECT_EQ(err.find("already running"), std::string::npos) << err;
  EXPECT_EQ(ReadText(home.DataDir() + "/corvd.port"), "43210");
}

// A port file left by a daemon that died is not believed while the next one starts: a second
// instance then says another instance runs, not that one listens on the old port.
TEST(Store, AStalePortFileIsNotBelievedWhileTheNextDaemonStarts) {
  TempHome home;
  {
    Daemon first(home.Path());
    ASSERT_GT(first.WaitListening(), 0) << first.Stderr();
    first.Signal(SIGKILL);
    first.WaitExit();
  }
  const std::string portFile = home.DataDir() + "/corvd.port", store = home.DataDir() + "/corvd.db";
  ASSERT_TRUE(fs::exists(portFile));
  WriteText(portFile, "43210");
  // Another process's writer holds the store for a few seconds while the next daemon starts
  // with the instance lock taken.
  const std::string held = home.Path() + "/held";
  // (A jthread: an assertion that ends the test early still waits for it.)
  std::jthread holder([&] {
    // The killed daemon's children may still write for a moment: the shell waits for them.
    Shell("sqlite3 " + store + " '.timeout 20000' 'BEGIN IMMEDIATE;' '.shell touch " + held +
          "' '.shell sleep 8' 'COMMIT;'");
  });
  ASSERT_TRUE(Eventually([&] { return fs::exists(held); }, 30s));
  Daemon next(home.Path());
  StopOnExit stopNext{next};
  // The stale port goes at once: removed, or already replaced by the next daemon's own.
  EXPECT_TRUE(Eventually([&] { return ReadText(portFile) != "43210"; }, 8s)) << next.Stderr();

  Daemon second(home.Path());
  EXPECT_EQ(second.WaitExit(), 1);
  EXPECT_EQ(second.Stderr(), "corvd: another instance is already running (lock: " + home.DataDir() + "/corvd.lock)\n");
  holder.join();
  int port = next.WaitListening();
  ASSERT_GT(port, 0) << next.Stderr();
  EXPECT_EQ(ReadText(portFile), std::to_string(port));
}
