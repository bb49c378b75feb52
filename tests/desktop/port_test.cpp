/*
 * Checks the two ways of learning the daemon's port: from the line it prints and from the port
 * file in the user's home. Both parsers return nothing for text they cannot accept, and
 * ReadPortFile applies the same idea to a file that is absent or unreadable as text.
 */
#include "desktop/port.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "support/temp_dir.hpp"

namespace corvd::desktop {
namespace {

using corvd::testing::HomeOverride;
using corvd::testing::TempDir;

struct PortCase {
  std::string text;
  std::optional<uint16_t> port;
};

TEST(DesktopPortFileText, ParsesAsTheDaemonWritesIt) {
  // Surrounding whitespace is trimmed, Unicode spaces included, and one plus sign is allowed. The
  // value must fit 16 bits: 65535 passes and 65536 does not, while 0 counts as a port.
  const PortCase cases[] = {
      {"8765", 8765},  {" 8765\r\n", 8765},
      {"+8765", 8765}, {"\u00a08765\u2003", 8765},
      {"0", 0},        {"65535", 65535},
      {"8765a", {}},   {"-1", {}},
      {"65536", {}},   {"", {}},
      {"+", {}},       {" ", {}},
      {"++8765", {}},  {"87 65", {}},
      {"0x10", {}},    {"99999999999999999999", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ParsePortText(c.text), c.port) << "text " << c.text;
}

TEST(DesktopAnnouncementLine, PortBehindLocalhost) {
  // The first "localhost:" decides, so 51234 wins over the later 1, and a bad value there is not
  // made good by a second match.
  const PortCase cases[] = {
      {"corvd 1.0.0 listening on http://localhost:8765/\n", 8765},
      {"listening on localhost: 8765 /x", 8765},
      {"listening on localhost:8765\n", 8765},
      {"listening on localhost:8765\r\n", 8765},
      {"listening on localhost:abc/", {}},
      {"listening on 127.0.0.1:8765/", {}},
      {"localhost:51234/ and localhost:1/", 51234},
      {"localhost:localhost:5/", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ParsePort(c.text), c.port) << "line " << c.text;
}

class DesktopPortFileTest : public ::testing::Test {
 protected:
  // Binary mode keeps the bytes exactly as given, which the line-ending and invalid-byte cases
  // rely on.
  void Write(const std::string& home, const std::string& text) {
    std::filesystem::create_directories(home + "/.corvd");
    std::ofstream(home + "/.corvd/corvd.port", std::ios::binary) << text;
  }
  TempDir home_{"home"}, profile_{"profile"};
};

TEST_F(DesktopPortFileTest, HomeWinsEvenWithoutAPortFile) {
  HomeOverride h(home_.Path());
  ::setenv("USERPROFILE", profile_.Path().c_str(), 1);
  Write(profile_.Path(), "8765");
  // HOME is set but holds no port file yet, and the valid file under USERPROFILE is still not
  // consulted.
  EXPECT_EQ(ReadPortFile(), std::nullopt);
  Write(home_.Path(), " 4242\n");
  EXPECT_EQ(ReadPortFile(), 4242);
  ::unsetenv("USERPROFILE");
}

TEST_F(DesktopPortFileTest, UserProfileWhenHomeIsUnset) {
  const char* old = std::getenv("HOME");
  // Copied because the pointer from getenv may not survive the changes to the environment below.
  std::string saved = old ? old : "";
  ::unsetenv("HOME");
  ::setenv("USERPROFILE", profile_.Path().c_str(), 1);
  Write(profile_.Path(), "8765");
  EXPECT_EQ(ReadPortFile(), 8765);
  ::unsetenv("USERPROFILE");
  EXPECT_EQ(ReadPortFile(), std::nullopt);
  ::setenv("HOME", saved.c_str(), 1);
}

TEST_F(DesktopPortFileTest, NotUtf8IsNoPort) {
  HomeOverride h(home_.Path());
  // The literal is split because a hex escape takes in every hex digit after it, so "65" would
  // become part of \xff.
  Write(home_.Path(),
        "87\xff"
        "65");
  EXPECT_EQ(ReadPortFile(), std::nullopt);
}

}  // namespace
}  // namespace corvd::desktop
