#pragma once
// The shell's compiled-in configuration: identity, its two windows, the companion program and the
// update client's settings. Nothing here is read from disk at run time; a test build may take the
// update settings from the environment (see update_settings.cpp).
#include <cstdint>
#include <string_view>

namespace corvd::desktop {

inline constexpr std::string_view kProductName = "Corvendal";
inline constexpr std::string_view kAppVersion = "1.0.0";
inline constexpr std::string_view kIdentifier = "app.corvendal.desktop";
inline constexpr std::string_view kProgramName = "corvendal";

// The shell's own pages are served at this origin (WebKitGTK serves compiled-in files only through
// a scheme of the program's own, not under plain http).
inline constexpr std::string_view kLocalScheme = "corvendal";
inline constexpr std::string_view kLocalOrigin = "corvendal://localhost";

struct WindowSpec {
  std::string_view label;
  std::string_view firstPage;  // a page of the asset table, or an address used unchanged
  int width, height;
  int minWidth, minHeight;  // 0: none
  bool visible, resizable, decorated;
};

inline constexpr WindowSpec kSplashWindow{"splashscreen", "splashscreen.html", 400, 300, 0, 0, true, false, false};
inline constexpr WindowSpec kMainWindow{"main", "about:blank", 1200, 800, 800, 600, false, true, true};

// The companion program, looked for beside the shell's own executable.
inline constexpr std::string_view kSidecarName = "corvd";

}  // namespace corvd::desktop
