// The main of every test binary: like the programs, tests ignore SIGPIPE, so a write to a
// child that has gone fails with an error instead of ending the test process.
#include <csignal>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
