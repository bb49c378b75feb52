/*
 * Runs small shell scripts as sidecars and reads what they do as a stream of events. Next hands
 * out output and then one termination event, after which it returns nothing and the read loops
 * end.
 */
#include "desktop/launcher.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>

#include "support/temp_dir.hpp"

namespace corvd::desktop {
namespace {

// The temporary stream is closed at the end of its statement, before the script is run; Linux
// refuses to execute a file that is still open for writing.
std::string Script(const corvd::testing::TempDir& dir, const std::string& body) {
  std::string path = dir / "child.sh";
  std::ofstream(path) << "#!/bin/sh\n" << body;
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  return path;
}

TEST(DesktopLauncher, LinesThenTermination) {
  corvd::testing::TempDir dir("launcher");
  auto s = SpawnSidecar(Script(dir, "echo out; echo one >&2; printf 'two' >&2; exit 3\n"), {"serve"});
  ASSERT_TRUE(s) << s.error().Message();
  // Kept apart because the order of arrival between the two pipes is not fixed.
  std::vector<std::string> err, out;
  std::optional<SidecarEvent> end;
  while (auto e = s->events->Next()) {
    ASSERT_FALSE(end) << "nothing after the termination";
    if (e->kind == SidecarEvent::Kind::Stderr) err.push_back(e->data);
    if (e->kind == SidecarEvent::Kind::Stdout) out.push_back(e->data);
    if (e->kind == SidecarEvent::Kind::Terminated) end = e;
  }
  // Lines keep their newline, and a last piece without one is still delivered when the output
  // ends.
  EXPECT_EQ(err, (std::vector<std::string>{"one\n", "two"}));
  EXPECT_EQ(out, (std::vector<std::string>{"out\n"}));
  ASSERT_TRUE(end);
  EXPECT_EQ(end->code, 3);
}

TEST(DesktopLauncher, MissingProgram) {
  auto s = SpawnSidecar("/nonexistent/corvd", {});
  ASSERT_FALSE(s);
  // The failed start is reported by the spawn call itself, with the system's text for error 2, and
  // no event stream is needed to learn of it.
  EXPECT_EQ(s.error().Message(), "No such file or directory (os error 2)");
}

TEST(DesktopLauncher, KillTerminatesThenKills) {
  corvd::testing::TempDir dir("launcher");
  // Ignores SIGTERM: the kill falls back to SIGKILL after the grace period.
  auto s = SpawnSidecar(Script(dir, "trap '' TERM; echo ready >&2; while :; do sleep 1; done\n"), {});
  ASSERT_TRUE(s);
  // Waiting for "ready" makes sure the trap is in place; an earlier SIGTERM would simply end the
  // script.
  auto first = s->events->Next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->data, "ready\n");
  auto t0 = std::chrono::steady_clock::now();
  s->child->Kill(std::chrono::milliseconds(300));
  std::optional<SidecarEvent> end;
  while (auto e = s->events->Next()) end = e;
  ASSERT_TRUE(end);
  EXPECT_EQ(end->kind, SidecarEvent::Kind::Terminated);
  // A child ended by a signal has no exit code, which shows as -1.
  EXPECT_EQ(end->code, -1);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));
}

}  // namespace
}  // namespace corvd::desktop
