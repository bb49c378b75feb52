// The daemon's components over a real store: the store closes only after every component that
// uses it has stopped. The release check is the one that used to run on past the shutdown.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "base/lifecycle.hpp"
#include "cmd/corvd/daemon/store.hpp"
#include "cmd/corvd/release_check.hpp"
#include "cmd/corvd/stop_signal.hpp"
#include "db/queries_settings.hpp"
#include "fake_releases.hpp"
#include "support/temp_dir.hpp"

using namespace corvd;
using corvd::testing::FakeReleases;
using corvd::testing::TempDir;

namespace {

// What a component saw when it used the store.
struct StoreUse {
  std::mutex mu;
  std::condition_variable cv;
  bool notifying = false;
  int writes = 0;
  bool closedAtWrite = false;
  bool writeFailed = false;
};

// A store and the release check, composed as the daemon composes them: the store first.
struct Root {
  Root(const std::string& dbPath, const std::string& endpoint, StoreUse& use, std::chrono::milliseconds notifyTime)
      : store(lifecycle, dbPath),
        releaseCheck(
            lifecycle, "1.0.0", endpoint, cmd::StoreSettingReader([this]() -> db::DB& { return store.DB(); }),
            [this, &use, write = cmd::StoreSettingWriter([this]() -> db::DB& { return store.DB(); })](
                const std::string& key, const std::string& value) {
              bool closed = store.Closed();
              auto st = write(key, value);
              std::lock_guard lk(use.mu);
              ++use.writes;
              use.closedAtWrite = use.closedAtWrite || closed;
              use.writeFailed = use.writeFailed || !st;
              return st;
            },
            [&use, notifyTime](const std::string&, const std::string&, const std::string&) -> base::Status {
              {
                std::lock_guard lk(use.mu);
                use.notifying = true;
              }
              use.cv.notify_all();
              // A slow notification service: the shutdown begins meanwhile.
              std::this_thread::sleep_for(notifyTime);
              return base::Ok();
            }) {}

  base::Lifecycle lifecycle;
  cmd::StoreComponent store;
  cmd::ReleaseCheck releaseCheck;
};

std::string StoredTag(const std::string& dbPath) {
  auto database = db::Open(base::Context::Background(), dbPath);
  if (!database) return "open failed: " + database.error().Message();
  auto tag = db::SettingsQueries((*database)->Read())
                 .GetSetting(base::Context::Background(), "auto_update_last_notified_version");
  return tag ? *tag : "";
}

}  // namespace

TEST(DaemonLifecycle, StoreClosesOnlyAfterTheReleaseCheckHasStopped) {
  TempDir dir;
  FakeReleases fake;
  StoreUse use;
  Root root(dir / "corvd.db", fake.endpoint, use, std::chrono::milliseconds(300));
  ASSERT_TRUE(root.lifecycle.Start(base::Context::Background()));
  {
    std::unique_lock lk(use.mu);
    ASSERT_TRUE(use.cv.wait_for(lk, std::chrono::seconds(10), [&] { return use.notifying; }));
  }
  // The shutdown begins while the check is between its notification and its write.
  root.lifecycle.Stop(std::chrono::steady_clock::now() + std::chrono::seconds(10));

  EXPECT_TRUE(root.releaseCheck.Finished());
  EXPECT_TRUE(root.store.Closed());
  std::lock_guard lk(use.mu);
  EXPECT_EQ(use.writes, 1);
  EXPECT_FALSE(use.closedAtWrite) << "the release check wrote to a closed store";
  EXPECT_FALSE(use.writeFailed);
  EXPECT_EQ(StoredTag(dir / "corvd.db"), "v1.2.0");
}

TEST(DaemonLifecycle, StoppingGivesUpAReleaseRequestStillUnanswered) {
  TempDir dir;
  FakeReleases fake;
  fake.delay = std::chrono::seconds(120);
  StoreUse use;
  Root root(dir / "corvd.db", fake.endpoint, use, std::chrono::milliseconds(0));
  ASSERT_TRUE(root.lifecycle.Start(base::Context::Background()));
  for (int i = 0; i < 500 && fake.requests.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(fake.requests.load(), 1);

  auto before = std::chrono::steady_clock::now();
  root.lifecycle.Stop(before + std::chrono::seconds(90));
  // The stop did not wait for the reply (nor for its own deadline), and the check neither
  // announced nor wrote anything.
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(45));
  EXPECT_TRUE(root.releaseCheck.Finished());
  EXPECT_TRUE(root.store.Closed());
  std::lock_guard lk(use.mu);
  EXPECT_FALSE(use.notifying);
  EXPECT_EQ(use.writes, 0);
  EXPECT_EQ(StoredTag(dir / "corvd.db"), "");
}

TEST(StopSignal, ItsWaiterIsEndedAndJoinedWithoutASignal) {
  // A shutdown without a signal (a failed start) still ends the waiting thread: each destructor
  // here returns only once that thread has been joined.
  for (int i = 0; i < 3; ++i) {
    cmd::StopSignal stop;
    EXPECT_FALSE(stop.Context().Done());
  }
}
