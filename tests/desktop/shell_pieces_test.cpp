// The failure page's script, the crash record's JSON form and the log-in item.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "desktop/app_state.hpp"
#include "desktop/failure_page.hpp"
#include "desktop/login_item.hpp"
#include "support/temp_dir.hpp"

namespace corvd::desktop {
namespace {

// Compares small outputs of the desktop shell as plain text. The failure page's script and the
// crash record are built from given values and searched or matched whole, and a fresh AppState
// shows how its retry count and child slot behave. The log-in item goes through a real file in a
// temporary directory: written, read back, then overwritten with switched-off forms.
TEST(DesktopFailurePage, HeadingRetryAndLines) {
  auto page = FailurePageScript({"a <b>&\"x\"</b>\n", "@LINES@ second\n"}, false);
  EXPECT_NE(page.find("\"Failed to start\""), std::string::npos);
  EXPECT_NE(page.find("id=\\\"corvd-retry\\\""), std::string::npos);
  // Lines travel as a JSON array with markup characters escaped, set as text by the page.
  EXPECT_NE(page.find(R"(["a \u003cb\u003e\u0026\"x\"\u003c/b\u003e\n","@LINES@ second\n"])"), std::string::npos);
  EXPECT_EQ(page.find("<b>"), std::string::npos);
  EXPECT_NE(page.find(".textContent = text === '' ? '(no output)' : text"), std::string::npos);

  auto permanent = FailurePageScript({}, true);
  EXPECT_NE(permanent.find("\"Persistent failure\""), std::string::npos);
  // The pattern ends in a backslash and a quote, so it matches the id only as an element attribute
  // inside a script string.
  EXPECT_EQ(permanent.find("corvd-retry\\\""), std::string::npos);
  EXPECT_NE(permanent.find("var lines = [];"), std::string::npos);
}

TEST(DesktopCrashInfo, JsonForm) {
  EXPECT_EQ(CrashInfoJSON(std::nullopt), "null");
  EXPECT_EQ(CrashInfoJSON(CrashInfo{{"one", "<two>"}, true}),
            R"({"stderr":["one","\u003ctwo\u003e"],"permanent":true})");
  EXPECT_EQ(CrashInfoJSON(CrashInfo{{}, false}), R"({"stderr":[],"permanent":false})");
}

TEST(DesktopAppStateFields, RetriesWrapAndChildTakenOnce) {
  AppState st;
  // 255 calls fill the counter; the 256th wraps to 0, and AddRetry returns the value after adding.
  for (int i = 0; i < 255; ++i) st.AddRetry();
  EXPECT_EQ(st.Retries(), 255);
  EXPECT_EQ(st.AddRetry(), 0);
  EXPECT_FALSE(st.OwnsSidecar());
  EXPECT_EQ(st.TakeChild(), nullptr);
  EXPECT_EQ(st.Crash(), std::nullopt);
}

TEST(DesktopLoginItem, SwitchedOffEntriesAreEnabledAgain) {
  corvd::testing::TempDir dir("autostart");
  std::string path = dir / "autostart/corvendal.desktop";
  auto enabled = LoginItemEnabled(path);
  ASSERT_TRUE(enabled);
  // A missing entry is a successful read with the answer "off", not an error.
  EXPECT_FALSE(*enabled);
  ASSERT_TRUE(EnableLoginItem(path, "/opt/corvendal dir/corvendal"));
  EXPECT_TRUE(*LoginItemEnabled(path));
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(text.find("Exec=\"/opt/corvendal dir/corvendal\"\n"), std::string::npos);
  EXPECT_NE(text.find("Name=Corvendal\n"), std::string::npos);
  for (const char* off : {"Hidden=true", "X-GNOME-Autostart-enabled=false"}) {
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // next line reads it.
    std::ofstream(path) << "[Desktop Entry]\nType=Application\nExec=corvendal\n" << off << "\n";
    EXPECT_FALSE(*LoginItemEnabled(path)) << off;
  }
}

}  // namespace
}  // namespace corvd::desktop
