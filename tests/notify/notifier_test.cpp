/*
 * Runs DesktopNotifier against small shell scripts put in place of the desktop commands and judges
 * it by the files they leave behind. The sender script saves its arguments and may print a button
 * name; the opener script saves the link it is given. FakeDesktop owns the directory with both,
 * supplies options that point at them and reads the files back. A test sends first and reads
 * afterwards, and it waits for the opener's file because that can appear after the send has
 * returned.
 */
#include "notify/notifier.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "base/files.hpp"
#include "base/strings.hpp"
#include "support/temp_dir.hpp"

using namespace corvd;
using namespace std::chrono_literals;

namespace {

// A stand-in for notify-send: records its arguments (NUL-separated) and prints the button
// named by $FAKE_ACTION, as notify-send does when one is pressed.
class FakeDesktop {
 public:
  // With "approve" the sender saves its arguments, prints approve and exits with the given status.
  // An empty action leaves out the echo, which stands for a notice dismissed without pressing a
  // button.
  FakeDesktop(const std::string& action = "", int status = 0) {
    Script("notify-send", "printf '%s\\0' \"$@\" > " + dir_ / "args" + "\n" +
                              (action.empty() ? "" : "echo " + action + "\n") + "exit " + std::to_string(status) +
                              "\n");
    Script("open", "printf '%s' \"$1\" > " + dir_ / "opened" + "\n");
  }
  // The callback keeps the pointer, so the vector must outlive the notifier built from these
  // options.
  notify::DesktopOptions Options(std::vector<std::pair<std::string, std::string>>* debug = nullptr) {
    notify::DesktopOptions o;
    o.sendCommand = dir_ / "notify-send";
    o.openCommand = dir_ / "open";
    if (debug)
      o.debugLog = [debug](std::string_view m, std::string_view e) {
        debug->emplace_back(std::string(m), std::string(e));
      };
    return o;
  }
  std::vector<std::string> Args() {
    auto text = base::ReadFile(dir_ / "args");
    if (!text) return {};
    // The length is given explicitly because "\0" as a plain C string would count as empty.
    auto parts = base::Split(*text, std::string_view("\0", 1));
    parts.pop_back();  // after the last NUL
    return parts;
  }
  bool OpenedAnything() const { return base::FileExists(dir_ / "opened"); }
  std::string Opened() {
    // Polls for up to 200 times 10 ms, about two seconds. The extra 20 ms afterwards is there
    // because the shell creates the file before printf fills it.
    for (int i = 0; i < 200 && !base::FileExists(dir_ / "opened"); ++i) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(20ms);
    return base::ReadFile(dir_ / "opened").value_or("");
  }

 private:
  void Script(const std::string& name, const std::string& body) {
    // The temporary stream is closed at the end of this statement, so the script is complete
    // before it is made executable and run.
    std::ofstream(dir_ / name) << "#!/bin/sh\n" << body;
    ::chmod((dir_ / name).c_str(), 0755);
  }
  corvd::testing::TempDir dir_;
};

notify::ApprovalNotice Approval() {
  notify::ApprovalNotice a;
  a.Ref = "CORVD-AB12";
  a.ServerID = "github";
  a.ToolName = "create_issue";
  a.ExpiresAt = std::chrono::system_clock::now() + 30s;
  return a;
}

TEST(Notify, Texts) {
  EXPECT_EQ(notify::ApprovalActionURL(8765, "CORVD-AB12", "approve"),
            "http://127.0.0.1:8765/api/approvals/CORVD-AB12/action?kind=approve");
  EXPECT_EQ(notify::ApprovalActionURL(8765, "CORVD-AB12", "deny"),
            "http://127.0.0.1:8765/api/approvals/CORVD-AB12/action?kind=deny");
  EXPECT_EQ(notify::ApprovalBody(Approval()), "[github] create_issue \u00b7 Ref: CORVD-AB12");
  EXPECT_EQ(notify::DenyBody("srv", "rm", "line one\nline two"), "[srv] rm\nline one\nline two");
}

TEST(Notify, ApprovalToastWithButtonsOpensTheChosenLink) {
  FakeDesktop desk("approve");
  notify::DesktopNotifier n(desk.Options());
  n.SendApprovalNotification(Approval(), 8765);
  EXPECT_EQ(desk.Args(),
            (std::vector<std::string>{"--app-name=Corvendal", "--action=approve=Approve", "--action=deny=Deny", "--",
                                      "Corvendal: approval required", "[github] create_issue \u00b7 Ref: CORVD-AB12"}));
  EXPECT_EQ(desk.Opened(), "http://127.0.0.1:8765/api/approvals/CORVD-AB12/action?kind=approve");
}

TEST(Notify, DenyButton) {
  FakeDesktop desk("deny");
  notify::DesktopNotifier n(desk.Options());
  n.SendApprovalNotification(Approval(), 41000);
  EXPECT_EQ(desk.Opened(), "http://127.0.0.1:41000/api/approvals/CORVD-AB12/action?kind=deny");
}

TEST(Notify, DismissedToastOpensNothing) {
  FakeDesktop desk;
  notify::DesktopNotifier n(desk.Options());
  n.SendApprovalNotification(Approval(), 8765);
  // Absence cannot be polled for, so a fixed pause gives an opener started by mistake time to
  // leave its file.
  std::this_thread::sleep_for(100ms);
  // The same six arguments as with a pressed button: the notice offers both actions, whatever the
  // user does next.
  EXPECT_EQ(desk.Args().size(), 6u);
  EXPECT_FALSE(desk.OpenedAnything());
}

TEST(Notify, PlainNoticesAndMarkup) {
  FakeDesktop desk;
  notify::DesktopNotifier n(desk.Options());
  // The angle brackets and the ampersand must arrive as entities, since a notification body may be
  // read as markup, while the line break stays as it is.
  n.SendDenyNotification("srv", "rm<rf>", "blocked: a & b\nsecond line");
  EXPECT_EQ(desk.Args(), (std::vector<std::string>{"--app-name=Corvendal", "--", "Corvendal: tool call blocked",
                                                   "[srv] rm&lt;rf&gt;\nblocked: a &amp; b\nsecond line"}));
  n.SendNewProjectNotification("/home/u/proj");
  EXPECT_EQ(desk.Args(), (std::vector<std::string>{"--app-name=Corvendal", "--",
                                                   "Corvendal \u2014 New project detected", "/home/u/proj"}));
}

TEST(Notify, FailingServiceCostsOneDebugLine) {
  FakeDesktop desk("", 1);
  std::vector<std::pair<std::string, std::string>> debug;
  notify::DesktopNotifier n(desk.Options(&debug));
  n.SendDenyNotification("s", "t", "r");
  n.SendNewProjectNotification("/p");
  n.SendApprovalNotification(Approval(), 8765);
  // Three sends, three lines. ASSERT stops the test here if the count is off, before the elements
  // are indexed.
  ASSERT_EQ(debug.size(), 3u);
  EXPECT_EQ(debug[0], (std::pair<std::string, std::string>{"notify: send failed (best-effort)", "exit status 1"}));
  EXPECT_EQ(debug[1].first, "notify: new project notification failed (best-effort)");
  EXPECT_EQ(debug[2].first, "notify/approval: send toast (best-effort)");

  std::vector<std::pair<std::string, std::string>> missing;
  notify::DesktopOptions o;
  // A program that cannot be started at all is reported under the same message as one that exits
  // with an error.
  o.sendCommand = "/nonexistent/notify-send";
  o.debugLog = [&](std::string_view m, std::string_view e) { missing.emplace_back(std::string(m), std::string(e)); };
  notify::DesktopNotifier gone(o);
  gone.SendDenyNotification("s", "t", "r");
  ASSERT_EQ(missing.size(), 1u);
  EXPECT_EQ(missing[0].first, "notify: send failed (best-effort)");
}

TEST(Notify, ApprovalToastStopsWaitingAtExpiry) {
  FakeDesktop desk;
  // A sender that never answers.
  notify::DesktopOptions o = desk.Options();
  corvd::testing::TempDir d;
  // exec replaces the shell with sleep, so there is one process to stop and no child left behind
  // by a killed shell.
  std::ofstream(d / "slow") << "#!/bin/sh\nexec sleep 300\n";
  ::chmod((d / "slow").c_str(), 0755);
  o.sendCommand = d / "slow";
  notify::DesktopNotifier n(o);
  auto a = Approval();
  a.ExpiresAt = std::chrono::system_clock::now() + 300ms;
  auto t0 = std::chrono::steady_clock::now();
  n.SendApprovalNotification(a, 8765);
  // The bound lies far above the 300 ms expiry, to tolerate a slow machine, and far below the
  // script's 300 seconds, so it holds only if the wait was cut short.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 60s);
}

}  // namespace
