/*
 * Checks which commands a window may call, given its label, the address of its page and the port
 * of the daemon being shown. AuthorizeCall returns the refusal text, or nothing when the call may
 * go ahead. Plugin commands and application commands follow different rules: the daemon's
 * dashboard may use the second kind but not the first.
 */
#include "desktop/permissions.hpp"

#include <gtest/gtest.h>

#include <set>

namespace corvd::desktop {
namespace {

// Must match the port inside kDashboard, or the dashboard rows would be refused as a foreign
// origin.
constexpr uint16_t kPort = 40123;
constexpr const char* kSplash = "corvendal://localhost/splashscreen.html";
constexpr const char* kDashboard = "http://localhost:40123/ui/";

struct Row {
  std::string key, label, uri;
  bool allowed;
};

TEST(DesktopCommandPermissions, Table) {
  // Label and page both count for plugin commands: "main" may read the title on the crash page but
  // not on the dashboard, and keys are case-sensitive. For application commands the whole origin
  // must match, so port 401234 fails although it begins with 40123, and so does https on the right
  // port.
  const Row rows[] = {
      {"plugin:window|title", "splashscreen", kSplash, true},
      {"plugin:window|title", "main", kDashboard, false},
      {"plugin:window|title", "other", kSplash, false},
      {"plugin:window|title", "main", "corvendal://localhost/crash.html", true},
      {"plugin:window|set_title", "splashscreen", kSplash, false},
      {"plugin:updater|download_and_install", "splashscreen", kSplash, false},
      {"plugin:updater|check", "splashscreen", kSplash, true},
      {"plugin:Window|title", "splashscreen", kSplash, false},
      {"plugin:event|listen", "main", kDashboard, false},
      {"plugin:shell|execute", "splashscreen", kSplash, true},
      {"plugin:shell|execute", "main", kDashboard, false},
      {"plugin:shell|spawn", "splashscreen", kSplash, false},
      {"plugin:shell|open", "splashscreen", kSplash, false},
      // The application commands: the shell's own pages and the shown daemon's origin only.
      {"install_update", "main", kDashboard, true},
      {"retry_sidecar", "main", "http://127.0.0.1:40123/ui/settings", true},
      {"get_crash_info", "splashscreen", kSplash, true},
      {"open_in_browser", "main", "http://localhost:40124/ui/", false},
      {"retry_sidecar", "main", "https://localhost:40123/ui/", false},
      {"retry_sidecar", "main", "http://localhost:401234/", false},
      {"retry_sidecar", "main", "http://evil.example/", false},
      {"retry_sidecar", "main", "about:blank", false},
      {"retry_sidecar", "main", "", false},
      {"retry_sidecar", "main", "corvendal://localhost.evil/x", false},
      {"unknown_command", "main", kDashboard, true},  // reaches the dispatcher, which does not know it
  };
  for (const auto& r : rows) {
    auto refusal = AuthorizeCall(r.key, r.label, r.uri, kPort);
    EXPECT_EQ(!refusal.has_value(), r.allowed) << r.key << " from " << r.label << " at " << r.uri;
    // The refusal repeats the key as it was passed in.
    if (refusal) {
      EXPECT_EQ(*refusal, "Command " + r.key + " not allowed by ACL");
    }
  }
}

TEST(DesktopCommandPermissions, NoDaemonShownNoRemoteCaller) {
  // Port 0 means that no daemon is shown, so even a localhost page is refused a command that the
  // dashboard could otherwise call.
  EXPECT_TRUE(AuthorizeCall("get_crash_info", "main", "http://localhost:8765/ui/", 0).has_value());
}

TEST(DesktopCommandPermissions, NinetyFiveDistinctGrants) {
  // begin and end come from two separate calls, so both must refer to the same lasting sequence.
  // The set holds views into it and drops repeats, so the count below is of distinct keys.
  std::set<std::string_view> keys(GrantedPluginKeys().begin(), GrantedPluginKeys().end());
  EXPECT_EQ(keys.size(), 95u);
  EXPECT_EQ(keys.count(""), 0u);
  for (auto k : keys) EXPECT_TRUE(k.starts_with("plugin:")) << k;
}

}  // namespace
}  // namespace corvd::desktop
