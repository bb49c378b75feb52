/*
 * Checks the command-line parser: flags are declared on a FlagSet, which hands back references
 * that Parse then fills in. Parsing ends with an outcome, an error text and the arguments left
 * over, and the table tests compare these for each command line. The usage text is matched with
 * its exact spacing.
 */
#include "base/flags.hpp"

#include <gtest/gtest.h>

using corvd::base::FlagSet;
using Outcome = FlagSet::Outcome;

namespace {
// The references point at values held by fs, so fs must be declared first: members are initialized
// in declaration order. Each test case builds a new Daemon, so that values parsed in one case do
// not show up in the next.
struct Daemon {
  FlagSet fs{"corvd"};
  bool& version = fs.Bool("version", false, "Print version and exit");
  int64_t& port = fs.Port("port", 8765, "Port to listen on");
  std::string& bind = fs.String("bind-addr", "", "Override gateway bind address");
  bool& noTray = fs.Bool("no-tray", false, "Skip the tray helper");
};
}  // namespace

TEST(Flags, OneOrTwoDashesAndJoinedOrSeparateValues) {
  struct Case {
    std::vector<std::string> args;
    int64_t port;
    std::string bind;
    bool noTray;
    std::vector<std::string> rest;
  };
  // Parsing stops at the first argument that is not a flag or a flag's value, and everything from
  // there on is left in Args(): after "serve", "-port 1" no longer changes the port. A "--" also
  // stops it but is itself dropped.
  std::vector<Case> cases = {
      {{"-port", "9000"}, 9000, "", false, {}},
      {{"--port=0", "--no-tray"}, 0, "", true, {}},
      {{"--port=65535"}, 65535, "", false, {}},
      {{"-bind-addr=0.0.0.0", "-no-tray=false"}, 8765, "0.0.0.0", false, {}},
      {{"--no-tray", "--port", "0", "serve", "-port", "1"}, 0, "", true, {"serve", "-port", "1"}},
      {{"Serve", "--port", "9000"}, 8765, "", false, {"Serve", "--port", "9000"}},
      {{"--", "-port", "1"}, 8765, "", false, {"-port", "1"}},
      {{"-no-tray", "true"}, 8765, "", true, {"true"}},  // a boolean takes its value only with "="
  };
  for (const auto& c : cases) {
    Daemon d;
    ASSERT_EQ(d.fs.Parse(c.args), Outcome::Ok) << d.fs.ErrorText();
    EXPECT_EQ(d.port, c.port);
    EXPECT_EQ(d.bind, c.bind);
    EXPECT_EQ(d.noTray, c.noTray);
    EXPECT_EQ(d.fs.Args(), c.rest);
  }
}

TEST(Flags, ErrorsAndHelp) {
  struct Case {
    std::vector<std::string> args;
    Outcome outcome;
    std::string error;
  };
  // Messages name the flag with one dash however it was typed, except for bad syntax, which quotes
  // the argument whole. "-1" after "--port" is taken as its value and not as another flag, so it
  // fails on range. Help is an outcome of its own with no error text.
  std::vector<Case> cases = {
      {{"--port", "abc"}, Outcome::Error, "invalid value \"abc\" for flag -port: parse error"},
      // A port is never taken modulo 65536: out of range is an error that names the flag.
      {{"--port", "99999"}, Outcome::Error, "invalid value \"99999\" for flag -port: port out of range (0-65535)"},
      {{"-port=65536"}, Outcome::Error, "invalid value \"65536\" for flag -port: port out of range (0-65535)"},
      {{"--port", "-1"}, Outcome::Error, "invalid value \"-1\" for flag -port: port out of range (0-65535)"},
      {{"-nope"}, Outcome::Error, "flag provided but not defined: -nope"},
      {{"-port"}, Outcome::Error, "flag needs an argument: -port"},
      {{"-version=maybe"}, Outcome::Error, "invalid boolean value \"maybe\" for -version: parse error"},
      {{"---port=1"}, Outcome::Error, "bad flag syntax: ---port=1"},
      {{"-h"}, Outcome::Help, ""},
      {{"--help"}, Outcome::Help, ""},
  };
  for (const auto& c : cases) {
    Daemon d;
    EXPECT_EQ(d.fs.Parse(c.args), c.outcome);
    EXPECT_EQ(d.fs.ErrorText(), c.error);
  }
}

TEST(Flags, UsageListsFlagsWithDefaults) {
  Daemon d;
  std::string u = d.fs.Usage();
  EXPECT_NE(u.find("Usage of corvd:"), std::string::npos);
  EXPECT_NE(u.find("  -port int\n    \tPort to listen on (default 8765)\n"), std::string::npos);
  // The line ends right after the description: a default of false is not printed, unlike the
  // port's 8765.
  EXPECT_NE(u.find("  -version\n    \tPrint version and exit\n"), std::string::npos);
}

TEST(Flags, DurationsAndBools) {
  using namespace std::chrono_literals;
  EXPECT_EQ(*corvd::base::ParseDuration("1h30m"), 90min);
  EXPECT_EQ(*corvd::base::ParseDuration("1.5s"), 1500ms);
  // A bare number is refused because a duration needs a unit.
  EXPECT_FALSE(corvd::base::ParseDuration("5").has_value());
  EXPECT_TRUE(*corvd::base::ParseBool("T"));
  EXPECT_FALSE(corvd::base::ParseBool("yes").has_value());
}

namespace corvd::base {
namespace {

TEST(Flags, RepeatableListsAndTheirUsageLine) {
  FlagSet fs("guard");
  // Each use of a List flag appends one value, in the order given, whichever way it is written;
  // other flags hold a single value.
  auto& allow = fs.List("allow", "Allow CIDR");
  std::string& up = fs.String("upstream", "", "Upstream");
  ASSERT_EQ(fs.Parse({"--allow", "10.0.0.0/8", "-allow=192.168.0.0/16", "--upstream", "u", "rest"}),
            FlagSet::Outcome::Ok);
  EXPECT_EQ(allow, (std::vector<std::string>{"10.0.0.0/8", "192.168.0.0/16"}));
  EXPECT_EQ(up, "u");
  // Types appear as "value" for a list and "string" for text, and an empty default is not
  // mentioned.
  EXPECT_EQ(fs.Defaults(), "  -allow value\n    \tAllow CIDR\n  -upstream string\n    \tUpstream\n");
  EXPECT_EQ(fs.Usage(), "Usage of guard:\n" + fs.Defaults());
}

}  // namespace
}  // namespace corvd::base
