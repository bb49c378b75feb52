// The main of every test binary: like the programs, tests ignore SIGPIPE, so a write to a
// child that has gone fails with an error instead of ending the test process.
#include <gtest/gtest.h>

#include <csignal>

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
