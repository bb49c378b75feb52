// The main of every test binary: like the programs, tests ignore SIGPIPE, so a write to a
// child that has gone fails with an error instead of ending the test process. The Node that
// scripts/setup pinned, when the system's is too old, comes first on the path of every program
// the tests start (the npm peers, and the servers a daemon under test starts by name).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdlib>
#include <string>

namespace {

void PinnedNodeFirst() {
  const char* source = std::getenv("CORVD_SOURCE_DIR");
  const std::string bin = std::string(source && *source ? source : CORVD_TEST_SOURCE_DIR) + "/.tools/node/bin";
  struct stat st {};
  if (::stat((bin + "/node").c_str(), &st) != 0) return;
  const char* path = std::getenv("PATH");
  ::setenv("PATH", (bin + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  PinnedNodeFirst();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
