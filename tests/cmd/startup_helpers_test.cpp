/*
 * Checks the order in which the listen address is chosen, and that the port is appended unchanged,
 * even 0.
 */
#include "cmd/corvd/startup_helpers.hpp"

#include <gtest/gtest.h>

using corvd::cmd::computeBindAddr;

TEST(BindAddr, OverrideThenWSL2ThenLoopback) {
  EXPECT_EQ(computeBindAddr("0.0.0.0", 9000, false), "0.0.0.0:9000");
  EXPECT_EQ(computeBindAddr("", 8765, false), "127.0.0.1:8765");
  EXPECT_EQ(computeBindAddr("", 0, true), "0.0.0.0:0");
  EXPECT_EQ(computeBindAddr("::1", 1, true), "::1:1");  // the override is taken as given
}
