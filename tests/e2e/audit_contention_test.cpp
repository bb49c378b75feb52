// The audit log while the store refuses writes: another process holding its write lock for 10 s
// and for 60 s, and a full data folder. Calls answered meanwhile all get their rows once the
// store takes writes again (and after a restart), the chain verifies, and while entries wait the
// health reply and `corvd status` say how many and why.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "base/json.hpp"
#include "cli_run.hpp"
#include "daemon.hpp"
#include "echo_rows.hpp"
#include "fixture_row.hpp"
#include "home_store.hpp"
#include "peers.hpp"
#include "support/outside_lock.hpp"

using namespace corvd;
using namespace std::chrono_literals;
using corvd::testing::AddFixtureServer;
using corvd::testing::Call;
using corvd::testing::Daemon;
using corvd::testing::OpenStore;
using corvd::testing::OutsideLock;
using corvd::testing::RunCli;
using corvd::testing::TempHome;

namespace {

// One client of the agent endpoint making echo calls one after another, a little apart, until
// told to stop; each answered call's marker is kept.
class Caller {
 public:
  Caller(int port, std::string name) : port_(port), name_(std::move(name)) {
    thread_ = std::jthread([this] { Run(); });
  }
  ~Caller() { Stop(); }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::set<std::string> Answered() {
    std::lock_guard lk(mu_);
    return answered_;
  }

 private:
  void Run() {
    http::Headers h;
    h.Set("X-CORVD-Session", name_);
    auto init = Call(
        port_, "POST", "/agent/fx", h,
        R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},)"
        R"("clientInfo":{"name":"contention","version":"1"}}})");
    if (init.status != 200) return;
    for (int i = 0; !stop_.load(); ++i) {
      const std::string marker = name_ + "-" + std::to_string(i);
      auto r =
          Call(port_, "POST", "/agent/fx", h,
               R"({"jsonrpc":"2.0","id":)" + std::to_string(i + 2) +
                   R"(,"method":"tools/call","params":{"name":"echo","arguments":{"message":")" + marker + R"("}}})");
      if (r.status == 200 && r.body.find(R"("result")") != std::string::npos &&
          r.body.find(marker) != std::string::npos) {
        std::lock_guard lk(mu_);
        answered_.insert(marker);
      }
      std::this_thread::sleep_for(40ms);
    }
  }

  int port_;
  std::string name_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::set<std::string> answered_;
  std::jthread thread_;
};

struct Waiting {
  int64_t count = 0;
  std::string reason;
};

Waiting HealthWaiting(int port) {
  auto r = Call(port, "GET", "/api/health");
  auto body = base::json::Parse(r.body);
  Waiting w;
  if (r.status != 200 || !body || !body->is_object()) return w;
  const auto& o = body->get_object();
  if (const auto* n = o.if_contains("audit_waiting"); n && n->is_int64()) w.count = n->get_int64();
  if (const auto* t = o.if_contains("audit_waiting_reason"); t && t->is_string()) w.reason = t->get_string();
  return w;
}

template <typename Pred>
bool WaitUntil(Pred pred, std::chrono::seconds limit) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (pred()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return pred();
}

// Every answered call has exactly one row, after a restart too, and the chain verifies (also by
// `corvd audit verify`).
void ExpectEveryAnsweredCallWritten(const TempHome& home, const std::set<std::string>& answered) {
  {
    Daemon d(home.Path());
    ASSERT_GT(d.WaitListening(), 0) << d.Stderr();
    d.Signal(SIGTERM);
    EXPECT_EQ(d.WaitExit(), 0) << d.Stderr();
  }
  auto store = OpenStore(home);
  ASSERT_TRUE(store);
  corvd::testing::ExpectEachAnsweredCallOnce(*store, answered);
  store.reset();
  auto verify = RunCli(home.Path(), {"audit", "verify"});
  EXPECT_EQ(verify.status, 0) << verify.out << verify.err;
}

// Calls flow while another process holds the write lock for the given time; the entries wait
// (and say so) and every answered call is written once the lock ends.
void LockWhileCalling(std::chrono::seconds hold, bool askStatus) {
  TempHome home;
  AddFixtureServer(home);
  std::set<std::string> answered;
  {
    Daemon d(home.Path());
    int port = d.WaitListening();
    ASSERT_GT(port, 0) << d.Stderr();
    ASSERT_TRUE(d.WaitFor("gateway: mounted /mcp/fx ", 60s)) << d.Stderr();
    Caller a(port, "a"), b(port, "b");
    ASSERT_TRUE(WaitUntil([&] { return !a.Answered().empty(); }, 60s)) << d.Stderr();

    auto lockedAt = std::chrono::steady_clock::now();
    auto lock = std::make_unique<OutsideLock>(home.DataDir() + "/corvd.db");
    // While the lock is held the entries wait, and the health reply says so. The store's own
    // busy wait (5 s) comes first, so only the long lock leaves a loaded machine the time to see it.
    Waiting seen;
    if (askStatus) {
      EXPECT_TRUE(WaitUntil(
          [&] {
            seen = HealthWaiting(port);
            return seen.count > 0;
          },
          hold))
          << d.Stderr();
      EXPECT_NE(seen.reason.find("locked"), std::string::npos) << seen.reason;
    }
    if (askStatus && seen.count > 0) {
      auto status = RunCli(home.Path(), {"status"});
      EXPECT_NE(status.out.find("Audit entries waiting for the store: "), std::string::npos) << status.out;
      auto asJSON = RunCli(home.Path(), {"status", "--json"});
      EXPECT_NE(asJSON.out.find("\"audit_waiting\""), std::string::npos) << asJSON.out;
      // The dashboard's overview reads the status reply.
      EXPECT_NE(Call(port, "GET", "/api/status").body.find("\"audit_waiting\":"), std::string::npos);
    }
    std::this_thread::sleep_until(lockedAt + hold);
    lock->Release();
    // Calls go on a little after the lock, then stop; then every waiting entry is written.
    std::this_thread::sleep_for(1s);
    a.Stop();
    b.Stop();
    EXPECT_TRUE(WaitUntil([&] { return HealthWaiting(port).count == 0; }, 60s)) << d.Stderr();
    answered = a.Answered();
    auto more = b.Answered();
    answered.insert(more.begin(), more.end());
    d.Signal(SIGTERM);
    EXPECT_EQ(d.WaitExit(), 0) << d.Stderr();
  }
  ExpectEveryAnsweredCallWritten(home, answered);
}

TEST(AuditContention, AnOutsideWriteLockOf10sLosesNoEntry) {
  if (auto why = mcp::testing::PeersMissing(); !why.empty()) GTEST_SKIP() << why;
  LockWhileCalling(10s, false);
}

TEST(AuditContention, AnOutsideWriteLockOf60sLosesNoEntry) {
  if (auto why = mcp::testing::PeersMissing(); !why.empty()) GTEST_SKIP() << why;
  LockWhileCalling(60s, true);
}

// A small file system mounted over the data folder for the test's length.
class SmallFolder {
 public:
  SmallFolder(const std::string& path, const std::string& size) : path_(path) {
    std::filesystem::create_directories(path);
    mounted_ = ::mount("tmpfs", path.c_str(), "tmpfs", 0, ("size=" + size + ",mode=0700").c_str()) == 0;
  }
  ~SmallFolder() {
    if (mounted_) (void)::umount2(path_.c_str(), MNT_DETACH);
  }
  bool Mounted() const { return mounted_; }
  // Takes every free byte with a file of its own.
  void Fill() {
    int fd = ::open((path_ + "/filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    std::string chunk(1 << 16, 'x');
    while (::write(fd, chunk.data(), chunk.size()) > 0) {
    }
    // The last bytes, smaller than a chunk.
    while (::write(fd, chunk.data(), 1) > 0) {
    }
    ::close(fd);
  }
  void Free() { std::filesystem::remove(path_ + "/filler"); }

 private:
  std::string path_;
  bool mounted_ = false;
};

TEST(AuditContention, AFullDataFolderLosesNoEntry) {
  if (auto why = mcp::testing::PeersMissing(); !why.empty()) GTEST_SKIP() << why;
  TempHome home;
  SmallFolder folder(home.DataDir(), "96m");
  if (!folder.Mounted()) GTEST_SKIP() << "cannot mount a small file system here: " << std::strerror(errno);
  AddFixtureServer(home);
  std::set<std::string> answered;
  std::set<std::string> whileFull;
  {
    Daemon d(home.Path());
    int port = d.WaitListening();
    ASSERT_GT(port, 0) << d.Stderr();
    ASSERT_TRUE(d.WaitFor("gateway: mounted /mcp/fx ", 60s)) << d.Stderr();
    Caller a(port, "a");
    ASSERT_TRUE(WaitUntil([&] { return !a.Answered().empty(); }, 60s)) << d.Stderr();
    auto before = a.Answered();

    // The write-ahead log keeps its size once grown, and a write into it needs no new space:
    // folded into the store and cut to nothing first, the next write needs space at once.
    {
      sqlite3* db = nullptr;
      ASSERT_EQ(sqlite3_open((home.DataDir() + "/corvd.db").c_str(), &db), SQLITE_OK);
      (void)sqlite3_exec(db, "PRAGMA busy_timeout = 10000; PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
      sqlite3_close(db);
    }
    folder.Fill();
    Waiting seen;
    EXPECT_TRUE(WaitUntil(
        [&] {
          seen = HealthWaiting(port);
          return seen.count > 0;
        },
        30s))
        << d.Stderr();
    EXPECT_FALSE(seen.reason.empty());
    std::cout << "waiting while full: " << seen.count << " (" << seen.reason << ")\n";
    // A few seconds of calls answered while it is full.
    std::this_thread::sleep_for(3s);
    folder.Free();
    std::this_thread::sleep_for(1s);
    a.Stop();
    EXPECT_TRUE(WaitUntil([&] { return HealthWaiting(port).count == 0; }, 60s)) << d.Stderr();
    answered = a.Answered();
    for (const auto& m : answered)
      if (!before.contains(m)) whileFull.insert(m);
    d.Signal(SIGTERM);
    EXPECT_EQ(d.WaitExit(), 0) << d.Stderr();
  }
  EXPECT_FALSE(whileFull.empty());
  ExpectEveryAnsweredCallWritten(home, answered);
}

}  // namespace
