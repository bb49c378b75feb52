// The start-up logic against a fake window layer: the output watcher, the failure page's record and
// the commands that read it.
#include "desktop/sidecar.hpp"

#include <gtest/gtest.h>

#include <future>
#include <mutex>

#include "desktop/commands.hpp"

namespace corvd::desktop {
namespace {

// Drives the sidecar watcher and the command dispatcher without a window or a real child. The fake
// shell turns most window calls into lines of text, and the fixture feeds scripted events to the
// watcher and sends commands as the splash page would. Both work on the same App, so a failure
// recorded by the watcher can be read back through get_crash_info, and an announcement can be seen
// to clear it. Tests compare the recorded calls, the last script and the App's state.
class FakeShell : public Shell {
 public:
  void Navigate(std::string_view label, std::string url) override { Log(std::string(label) + " navigate " + url); }
  void Show(std::string_view label) override { Log(std::string(label) + " show"); }
  void Close(std::string_view label) override { Log(std::string(label) + " close"); }
  void Resize(std::string_view label, int w, int h) override {
    Log(std::string(label) + " resize " + std::to_string(w) + "x" + std::to_string(h));
  }
  void Eval(std::string_view label, std::string script) override {
    Log(std::string(label) + " eval");
    // Log has taken and released the mutex by now; locking before that call would deadlock, since
    // std::mutex cannot be locked twice by one thread.
    std::lock_guard lk(mu_);
    lastScript_ = std::move(script);
  }
  void SetTrayStatus(HealthStatus) override {}
  void SetDaemonPort(uint16_t port) override { Log("daemon port " + std::to_string(port)); }
  void Exit(int code) override { Log("exit " + std::to_string(code)); }

  std::vector<std::string> Calls() {
    std::lock_guard lk(mu_);
    return calls_;
  }
  std::string LastScript() {
    std::lock_guard lk(mu_);
    return lastScript_;
  }

 private:
  void Log(std::string s) {
    std::lock_guard lk(mu_);
    calls_.push_back(std::move(s));
  }
  std::mutex mu_;
  std::vector<std::string> calls_;
  std::string lastScript_;
};

class DesktopSidecarTest : public ::testing::Test {
 protected:
  FakeShell shell_;
  // Declared after shell_, because the App is built on that shell and must be destroyed before it.
  AppHandle app_ = std::make_shared<App>(shell_, UpdateSettings{});

  // Tasks hold shares of the App: they end here, so the last share is the fixture's own.
  void TearDown() override { EXPECT_TRUE(app_->tasks.Wait(std::chrono::seconds(10))); }

  // Queues everything and closes the queue before the watcher starts, so the watcher meets a
  // finished stream and the tests can check the results as soon as this returns. The stdout line
  // put in first must not turn up among the reported stderr lines.
  void Feed(const std::vector<std::string>& stderrLines, bool terminate = true) {
    auto events = std::make_shared<SidecarEvents>();
    events->Push({SidecarEvent::Kind::Stdout, "GET /api/health\n"});
    for (const auto& l : stderrLines) events->Push({SidecarEvent::Kind::Stderr, l});
    if (terminate) events->Push({SidecarEvent::Kind::Terminated, {}, 1});
    events->Close();
    WatchSidecarOutput(app_, events);
  }

  // Waits for the reply, whether it comes at once or from a task. The callback holds a share of
  // the promise, so the promise lives as long as the callback does.
  CommandReply Call(const std::string& key, const std::string& uri = "corvendal://localhost/splashscreen.html") {
    auto done = std::make_shared<std::promise<CommandReply>>();
    DispatchCommand(app_, {key, "splashscreen", uri}, [done](CommandReply r) { done->set_value(std::move(r)); });
    return done->get_future().get();  // asynchronous commands answer from a task
  }
};

TEST_F(DesktopSidecarTest, EndBeforeAnnouncingShowsTheLastTenLines) {
  std::vector<std::string> lines;
  for (int i = 1; i <= 11; ++i) lines.push_back("line " + std::to_string(i) + "\n");
  Feed(lines);
  EXPECT_EQ(shell_.Calls(), (std::vector<std::string>{"splashscreen resize 520x380", "splashscreen eval"}));
  auto script = shell_.LastScript();
  EXPECT_NE(script.find(R"(["line 2\n","line 3\n")"), std::string::npos);
  EXPECT_EQ(script.find("line 1\\n"), std::string::npos);
  EXPECT_NE(script.find("\"Failed to start\""), std::string::npos);

  // The failure is kept for get_crash_info (and crash.html), without the line endings.
  auto reply = Call("get_crash_info");
  ASSERT_TRUE(reply.ok);
  EXPECT_TRUE(reply.value.starts_with(R"({"stderr":["line 2","line 3",)")) << reply.value;
  EXPECT_TRUE(reply.value.ends_with(R"("line 11"],"permanent":false})")) << reply.value;
}

TEST_F(DesktopSidecarTest, PermanentFromTheThirdRetry) {
  // Three retries counted beforehand are enough to turn an ordinary end into a persistent failure,
  // even with no output to show.
  for (int i = 0; i < 3; ++i) app_->state.AddRetry();
  Feed({});
  EXPECT_NE(shell_.LastScript().find("\"Persistent failure\""), std::string::npos);
  EXPECT_NE(shell_.LastScript().find("var lines = [];"), std::string::npos);
}

TEST_F(DesktopSidecarTest, AnnouncementShowsTheDashboardAndClearsTheFailure) {
  Feed({"boom\n"});
  // Proves that a record exists first; otherwise the "null" at the end would say nothing about
  // clearing.
  ASSERT_NE(Call("get_crash_info").value, "null");
  Feed({"corvd: starting\n", "corvd 1.0.0 listening on http://localhost:43210/\n", "Dashboard: x\n"});
  auto calls = shell_.Calls();
  // The first Feed left a resize and an eval, so only the last four calls are compared. Feed also
  // ends this child after its announcement, and that end must add no failure page behind them.
  std::vector<std::string> tail(calls.end() - 4, calls.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"daemon port 43210", "main navigate http://localhost:43210/ui/",
                                            "main show", "splashscreen close"}));
  EXPECT_EQ(app_->shownPort.load(), 43210);
  EXPECT_EQ(Call("get_crash_info").value, "null");
}

TEST_F(DesktopSidecarTest, AnnouncementWithoutAPortShowsNothingLater) {
  // This line counts as an announcement although it names no port: no dashboard opens, and the end
  // that follows shows no failure page either.
  Feed({"listening on a pipe\n"});
  EXPECT_TRUE(shell_.Calls().empty());
}

TEST_F(DesktopSidecarTest, RetryCountsAndReportsASpawnFailure) {
  // No corvd lies beside the test program.
  auto reply = Call("retry_sidecar");
  // The command itself succeeds even though the spawn fails; the failure reaches the user through
  // the page.
  EXPECT_TRUE(reply.ok);
  EXPECT_EQ(reply.value, "null");
  EXPECT_EQ(app_->state.Retries(), 1);
  EXPECT_NE(shell_.LastScript().find("Failed to spawn sidecar: No such file or directory (os error 2)"),
            std::string::npos);
  // The count is only 1 here, so a failed spawn is persistent at once and does not wait for the
  // third retry.
  EXPECT_NE(shell_.LastScript().find("\"Persistent failure\""), std::string::npos);
  EXPECT_FALSE(app_->state.OwnsSidecar());
}

TEST_F(DesktopSidecarTest, PluginCommandsWithHandlers) {
  EXPECT_EQ(Call("plugin:app|version").value, "\"1.0.0\"");
  EXPECT_EQ(Call("plugin:app|name").value, "\"Corvendal\"");
  EXPECT_EQ(Call("plugin:app|identifier").value, "\"app.corvendal.desktop\"");
  // Two refusals are told apart: this command passes the permission check but has no handler,
  // while the version command below, answered for the local page, is refused for a remote one.
  auto granted = Call("plugin:window|title");
  EXPECT_FALSE(granted.ok);
  EXPECT_EQ(granted.value, "Command title not found");
  auto remote = Call("plugin:app|version", "http://localhost:1/ui/");
  EXPECT_EQ(remote.value, "Command plugin:app|version not allowed by ACL");
}

}  // namespace
}  // namespace corvd::desktop
