// Writes nobody waits for: queued at once whatever the store does, written once it takes writes,
// none lost to another process's lock, a later state under one key replacing the earlier.
#include "db/write_behind.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <thread>

#include "db/queries_settings.hpp"
#include "db/takes_writes.hpp"
#include "support/outside_lock.hpp"
#include "support/store.hpp"

using namespace corvd;
using namespace std::chrono_literals;

namespace {

class WriteBehindTest : public corvd::testing::StoreTest {
 protected:
  std::string StorePath() const { return (dir_ / "corvd.db").string(); }
  db::WriteBehind::Write SetTo(std::string key, std::string value) {
    return [key, value](const base::Context& ctx, db::Pool& write) {
      return db::SettingsQueries(write).SetSetting(ctx, key, value);
    };
  }
  std::string Setting(const std::string& key) {
    return Text("SELECT COALESCE((SELECT value FROM settings WHERE key = ?), '')", key);
  }
  template <typename Pred>
  bool WaitUntil(Pred pred, std::chrono::seconds limit = 10s) {
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
      if (pred()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return pred();
  }
};

TEST_F(WriteBehindTest, WritesWaitForAnOutsideLockWithoutHoldingTheCallerAndAreAllWrittenAfter) {
  std::vector<std::string> lines;
  std::mutex mu;
  db::WriteBehind behind(
      db_->Write(),
      [&](std::string_view l) {
        std::lock_guard lk(mu);
        lines.emplace_back(l);
      },
      100ms);
  behind.Start(ctx_);
  auto lock = std::make_unique<corvd::testing::OutsideLock>(StorePath());
  EXPECT_FALSE(db::TakesWritesNow(ctx_, db_->Write()));

  // Queued while the lock is held: a Put that waited for the store would not return before the lock goes.
  behind.Put("state:a", SetTo("wb.a", "connected"));
  behind.Put("", SetTo("wb.b", "1"));
  behind.Put("", SetTo("wb.c", "2"));
  // A later state of the same key replaces the queued one, keeping its place.
  behind.Put("state:a", SetTo("wb.a", "disconnected"));
  EXPECT_EQ(behind.Waiting(), 3u);
  // Held well past the write connection's busy timeout of a few tries.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(behind.Waiting(), 3u);
  EXPECT_EQ(Setting("wb.a"), "");

  lock->Release();
  EXPECT_TRUE(db::TakesWritesNow(ctx_, db_->Write()));
  ASSERT_TRUE(WaitUntil([&] { return behind.Waiting() == 0; }));
  EXPECT_EQ(Setting("wb.a"), "disconnected");
  EXPECT_EQ(Setting("wb.b"), "1");
  EXPECT_EQ(Setting("wb.c"), "2");
  behind.Stop(std::chrono::steady_clock::now() + 1s);
}

TEST_F(WriteBehindTest, AWriteTheStoreCanNeverTakeIsGivenUpAndHoldsUpNothing) {
  std::vector<std::string> lines;
  db::WriteBehind behind(db_->Write(), [&](std::string_view l) { lines.emplace_back(l); });
  behind.Put("", [](const base::Context&, db::Pool&) -> base::Status {
    return std::unexpected(base::Error("constraint failed", base::ErrorKind::InvalidArgument));
  });
  behind.Put("", SetTo("wb.after", "yes"));
  EXPECT_TRUE(behind.Flush(ctx_));
  EXPECT_EQ(Setting("wb.after"), "yes");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("given up"), std::string::npos) << lines[0];
}

TEST_F(WriteBehindTest, StopWritesWhatIsQueuedAndLeavesWhatTheLockStillHolds) {
  {
    db::WriteBehind behind(db_->Write());
    behind.Put("", SetTo("wb.stop", "written"));
    behind.Stop(std::chrono::steady_clock::now() + 1s);
    EXPECT_EQ(behind.Waiting(), 0u);
  }
  EXPECT_EQ(Setting("wb.stop"), "written");
  corvd::testing::OutsideLock lock(StorePath());
  db::WriteBehind behind(db_->Write());
  behind.Put("", SetTo("wb.late", "x"));
  // The stop gives up on a lock it cannot get and leaves the write counted, not lost.
  behind.Stop(std::chrono::steady_clock::now() + 1s);
  EXPECT_EQ(behind.Waiting(), 1u);
}

}  // namespace
