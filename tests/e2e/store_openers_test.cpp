// What one process learns about the store, every process that opens it honours: the daemon,
// `corvd mcp`, `corvd exec`, the shim and doctor. A log that is not the store's is kept apart by
// whichever of them opens it first; a store the daemon found damaged, or one newer than this
// corvd, is written by none of them and named by all; a data folder this user cannot write is
// named as such.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "cli_run.hpp"
#include "daemon.hpp"
#include "db/store_check.hpp"
#include "migrate/migrate.hpp"
#include "support/damaged_page.hpp"
#include "support/files.hpp"
#include "support/shell.hpp"

namespace fs = std::filesystem;
using namespace corvd::testing;
using namespace std::chrono_literals;

namespace {

const corvd::http::Headers kJSON{{"Content-Type", "application/json"}};

const std::string kInitialize =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"x","version":"1"}}})"
    "\n";

std::string Store(const TempHome& home) {
  return home.DataDir() + "/corvd.db";
}

// A daemon's first start and clean stop, then its log folded into the file: a store with the
// schema, whole in its file.
void FirstRun(const TempHome& home) {
  Daemon d(home.Path());
  ASSERT_GT(d.WaitListening(), 0) << d.Stderr();
  d.Signal(SIGTERM);
  ASSERT_EQ(d.WaitExit(), 0) << d.Stderr();
  (void)ShellOutput("sqlite3 " + home.DataDir() + "/corvd.db 'PRAGMA wal_checkpoint(TRUNCATE)'");
}

// What the shim's client is told when no daemon answers.
std::string ShimAnswer(const TempHome& home, const std::vector<std::string>& prefix = {},
                       const std::string& program = ShimPath()) {
  corvd::base::ProcessOptions po;
  po.argv = prefix;
  po.argv.push_back(program);
  for (const char* a : {"--server", "any"}) po.argv.push_back(a);
  po.env = {{"HOME", home.Path()}, {"XDG_RUNTIME_DIR", ""}, {"CORVD_GATEWAY_URL", "http://127.0.0.1:1"}};
  po.stdinMode = corvd::base::Stdio::Pipe;
  po.stdoutMode = corvd::base::Stdio::Pipe;
  po.stderrMode = corvd::base::Stdio::Null;
  auto shim = corvd::base::Process::Start(po);
  if (!shim) return shim.error().Message();
  auto out = (*shim)->Communicate(R"({"jsonrpc":"2.0","id":7,"method":"tools/list"})"
                                  "\n");
  (void)(*shim)->Wait();
  if (!out) return out.error().Message();
  auto line = boost::json::parse(out->out).as_object();
  return std::string(line.at("error").at("message").as_string());
}

// The check named name in `corvd doctor --json`'s answer, as "status: message | fix".
std::string DoctorCheck(const std::string& out, const std::string& name) {
  auto checks = boost::json::parse(out).as_array();
  for (const auto& c : checks)
    if (c.at("name").as_string() == name) {
      std::string fix = c.as_object().contains("fix") ? std::string(c.at("fix").as_string()) : "";
      return std::string(c.at("status").as_string()) + ": " + std::string(c.at("message").as_string()) + " | " + fix;
    }
  return "no check " + name + " in " + out;
}

std::vector<std::string> KeptApart(const TempHome& home) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(home.DataDir()))
    if (e.path().filename().string().starts_with("corvd.db-wal.foreign-")) out.push_back(e.path().string());
  return out;
}

}  // namespace

// Another store's log beside a good store (as when the file is put back from a backup): whichever
// opens it first, `corvd mcp`, `corvd exec` or the daemon, keeps the log apart under a name of its
// own, byte for byte, and the store without it is whole.
TEST(StoreOpeners, AnotherStoresLogBesideAGoodStoreIsKeptApartByEveryOpener) {
  // The other store's log: a daemon that wrote and was killed.
  TempHome other;
  FirstRun(other);
  {
    Daemon d(other.Path());
    const int port = d.WaitListening();
    ASSERT_GT(port, 0) << d.Stderr();
    ASSERT_EQ(Call(port, "PUT", "/api/settings/approval-timeout", kJSON, R"({"timeout_seconds":77})").status, 200);
    d.Signal(SIGKILL);
    (void)d.WaitExit();
  }
  ASSERT_TRUE(fs::exists(Store(other) + "-wal"));
  const std::string foreign = ReadText(Store(other) + "-wal");
  ASSERT_GT(foreign.size(), 4096u);

  const struct {
    const char* name;
    std::vector<std::string> args;
  } openers[] = {{"mcp", {"mcp"}}, {"exec", {"exec", "true"}}, {"serve", {}}};
  for (const auto& o : openers) {
    SCOPED_TRACE(o.name);
    TempHome home;
    FirstRun(home);
    ASSERT_TRUE(!fs::exists(Store(home) + "-wal") || fs::file_size(Store(home) + "-wal") == 0);
    WriteText(Store(home) + "-wal", foreign);
    std::string err;
    if (o.args.empty()) {
      Daemon d(home.Path());
      ASSERT_GT(d.WaitListening(), 0) << d.Stderr();
      d.Signal(SIGTERM);
      EXPECT_EQ(d.WaitExit(), 0) << d.Stderr();
      err = d.Stderr();
    } else {
      err = RunCli(home.Path(), o.args, {.stdinText = kInitialize}).err;
    }
    const auto kept = KeptApart(home);
    ASSERT_EQ(kept.size(), 1u) << err;
    EXPECT_TRUE(ReadText(kept[0]) == foreign) << "the kept log is not the one found";
    EXPECT_NE(err.find("corvd: the write-ahead log beside the store " + Store(home) +
                       " is not the store's (it was written over a store stamped "),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("it was kept apart as " + kept[0] + ", not folded in"), std::string::npos) << err;
    EXPECT_EQ(ShellOutput("sqlite3 -readonly " + Store(home) + " 'PRAGMA integrity_check'"), "ok\n");
    EXPECT_EQ(ShellOutput("sqlite3 -readonly " + Store(home) +
                          " \"SELECT COUNT(*) FROM settings WHERE key = 'approval_timeout_seconds'\""),
              "0\n");
  }
}

// Damage the daemon found stands after its stop: `corvd mcp` and `corvd exec` open nothing for
// writing, change neither the file nor its log, start no session, and name the file and the way
// out, as the shim and doctor do.
TEST(StoreOpeners, DamageTheDaemonFoundIsHonouredByEveryOpenerAfterItsStop) {
  TempHome home;
  FirstRun(home);
  const std::string store = Store(home);
  ASSERT_TRUE(OverwriteRootPage(store, "idx_audit_scanner_time"));
  {
    Daemon d(home.Path());
    const int port = d.WaitListening();
    ASSERT_GT(port, 0) << d.Stderr();
    std::string health;
    for (int i = 0; i < 600 && health.find("\"store\":\"damaged\"") == std::string::npos; ++i) {
      std::this_thread::sleep_for(100ms);
      health = Call(port, "GET", "/api/health").body;
    }
    ASSERT_NE(health.find("\"store\":\"damaged\""), std::string::npos) << health;
    d.Signal(SIGTERM);
    EXPECT_EQ(d.WaitExit(), 0) << d.Stderr();
  }
  ASSERT_TRUE(fs::exists(store + ".refused"));
  const std::string storeBytes = ReadText(store);
  const bool hadLog = fs::exists(store + "-wal");
  const std::string logBytes = hadLog ? ReadText(store + "-wal") : "";
  const std::string named = "the store " + store + " is damaged (database disk image is malformed";

  auto mcp = RunCli(home.Path(), {"mcp"}, {.stdinText = kInitialize});
  EXPECT_EQ(mcp.status, 1);
  EXPECT_EQ(mcp.out, "");
  EXPECT_NE(mcp.err.find("corvd mcp: open database: db: " + named), std::string::npos) << mcp.err;
  EXPECT_NE(mcp.err.find("mv " + store + " " + store + ".damaged"), std::string::npos) << mcp.err;
  EXPECT_NE(mcp.err.find("remove the mark " + store + ".refused"), std::string::npos) << mcp.err;

  auto exec = RunCli(home.Path(), {"exec", "true"});
  EXPECT_EQ(exec.status, 1);
  EXPECT_NE(exec.err.find("corvd exec: no session is started: open database: db: " + named), std::string::npos)
      << exec.err;
  EXPECT_FALSE(fs::exists(home.DataDir() + "/sessions") && !fs::is_empty(home.DataDir() + "/sessions"));

  EXPECT_NE(ShimAnswer(home).find("its store " + store + " is damaged (database disk image is malformed"),
            std::string::npos);
  auto doctor = RunCli(home.Path(), {"doctor", "--json"});
  EXPECT_NE(DoctorCheck(doctor.out, "store").find("fail: The store " + store + " is damaged (database disk image"),
            std::string::npos)
      << doctor.out;

  EXPECT_TRUE(ReadText(store) == storeBytes) << "the damaged store was written";
  EXPECT_EQ(fs::exists(store + "-wal"), hadLog);
  if (hadLog) EXPECT_TRUE(ReadText(store + "-wal") == logBytes) << "the log was changed";

  // The daemon's next start says the same, and the way out it gives opens a fresh store.
  Daemon next(home.Path());
  EXPECT_EQ(next.WaitExit(), 1);
  EXPECT_NE(next.Stderr().find(named), std::string::npos) << next.Stderr();
  ASSERT_EQ(std::system(corvd::db::MoveStoreAsideCommand(store).c_str()), 0);
  EXPECT_EQ(RunCli(home.Path(), {"mcp"}, {.stdinText = kInitialize}).status, 0);
  EXPECT_FALSE(fs::exists(store + ".refused"));
  EXPECT_TRUE(fs::exists(store + ".damaged.refused"));
}

// A store one version newer than this corvd is named with both versions and the way out by the
// daemon, doctor, the shim and `corvd mcp`, and none of them writes it.
TEST(StoreOpeners, AStoreOneVersionNewerIsNamedAndLeftUnwritten) {
  TempHome home;
  FirstRun(home);
  const std::string store = Store(home);
  const int64_t newest = corvd::migrate::NewestVersion();
  (void)ShellOutput("sqlite3 " + store + " \"UPDATE schema_migrations SET version = " + std::to_string(newest + 1) +
                    "\"");
  ASSERT_FALSE(fs::exists(store + "-wal"));
  const std::string bytes = ReadText(store);
  const std::string named = "the store " + store + " holds schema version " + std::to_string(newest + 1) +
                            ", newer than this corvd (it knows versions up to " + std::to_string(newest) + ")";

  Daemon d(home.Path());
  EXPECT_EQ(d.WaitExit(), 1);
  EXPECT_NE(d.Stderr().find(named), std::string::npos) << d.Stderr();
  EXPECT_NE(d.Stderr().find("Run the newer corvd that wrote it"), std::string::npos) << d.Stderr();
  EXPECT_NE(d.Stderr().find("mv " + store + " " + store + ".damaged"), std::string::npos) << d.Stderr();

  auto doctor = RunCli(home.Path(), {"doctor", "--json"});
  EXPECT_NE(DoctorCheck(doctor.out, "store").find("fail: " + named), std::string::npos) << doctor.out;
  EXPECT_NE(ShimAnswer(home).find("its store " + store + " holds schema version " + std::to_string(newest + 1)),
            std::string::npos);
  auto mcp = RunCli(home.Path(), {"mcp"}, {.stdinText = kInitialize});
  EXPECT_EQ(mcp.status, 1);
  EXPECT_NE(mcp.err.find(named), std::string::npos) << mcp.err;

  EXPECT_TRUE(ReadText(store) == bytes) << "the newer store was written";
  EXPECT_TRUE(!fs::exists(store + "-wal") || fs::file_size(store + "-wal") == 0);
  EXPECT_FALSE(fs::exists(store + ".refused"));
}

// A data folder this user cannot write is named as such by the shim and doctor, not taken for a
// daemon that merely is not running.
TEST(StoreOpeners, AnUnwritableDataFolderIsNamedByTheShimAndDoctor) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  TempHome home;
  FirstRun(home);
  // The home folder is the user's; the data folder and what is in it were left root's (a run as
  // root made them), readable by all.
  ASSERT_EQ(::chown(home.Path().c_str(), 1001, 1001), 0);
  ASSERT_EQ(::chmod(home.DataDir().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(Store(home).c_str(), 0644), 0);
  const std::vector<std::string> asOther = {"/usr/bin/setpriv", "--reuid=1001", "--regid=1001", "--clear-groups"};
  const std::string named = "the data folder " + home.DataDir() +
                            " cannot be written: permission denied (it belongs to uid 0 with mode 0755; this is uid "
                            "1001).";

  const std::string shim = ShimAnswer(home, asOther);
  EXPECT_NE(
      shim.find("its data folder " + home.DataDir() + " cannot be written: permission denied (it belongs to uid 0"),
      std::string::npos)
      << shim;
  EXPECT_EQ(shim.find("Start it: corvd service start"), std::string::npos) << shim;

  corvd::base::ProcessOptions po;
  po.argv = asOther;
  for (const std::string& a : {CorvdPath(), std::string("doctor"), std::string("--json")}) po.argv.push_back(a);
  po.env = {{"HOME", home.Path()}, {"XDG_RUNTIME_DIR", ""}};
  po.stdoutMode = corvd::base::Stdio::Pipe;
  po.stderrMode = corvd::base::Stdio::Null;
  auto p = corvd::base::Process::Start(po);
  ASSERT_TRUE(p) << p.error().Message();
  auto out = (*p)->Communicate("");
  ASSERT_TRUE(out);
  (void)(*p)->Wait();
  EXPECT_NE(DoctorCheck(out->out, "store").find("fail: " + named), std::string::npos) << out->out;
  EXPECT_NE(DoctorCheck(out->out, "gateway_running").find("its store cannot be written"), std::string::npos)
      << out->out;
}
