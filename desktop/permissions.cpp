/*
 * Decides whether a call from a web page may go on, from the command key, the window's label, the
 * page's address and the daemon's port. The key's prefix picks one of two rules: plug-in commands
 * need a table entry, a local page and a known window, while other commands depend on the page's
 * origin alone. Nothing is remembered between calls, so the caller must pass the current page
 * address and port each time.
 */
#include "desktop/permissions.hpp"

#include <algorithm>
#include <array>

#include "desktop/app_config.hpp"

namespace corvd::desktop {
namespace {

// The default permission sets of the window layer's plug-ins, the updater's check, download and
// install, and the launcher's execute (scoped to the companion program).
constexpr std::array<std::string_view, 95> kGranted = {
    "plugin:app|app_version",  // the window layer's own version
    "plugin:app|bundle_type",
    "plugin:app|identifier",
    "plugin:app|name",
    "plugin:app|register_listener",
    "plugin:app|remove_listener",
    "plugin:app|version",
    "plugin:autostart|disable",
    "plugin:autostart|enable",
    "plugin:autostart|is_enabled",
    "plugin:event|emit",
    "plugin:event|emit_to",
    "plugin:event|listen",
    "plugin:event|unlisten",
    "plugin:image|from_bytes",
    "plugin:image|from_path",
    "plugin:image|new",
    "plugin:image|rgba",
    "plugin:image|size",
    "plugin:menu|append",
    "plugin:menu|create_default",
    "plugin:menu|get",
    "plugin:menu|insert",
    "plugin:menu|is_checked",
    "plugin:menu|is_enabled",
    "plugin:menu|items",
    "plugin:menu|new",
    "plugin:menu|popup",
    "plugin:menu|prepend",
    "plugin:menu|remove",
    "plugin:menu|remove_at",
    "plugin:menu|set_accelerator",
    "plugin:menu|set_as_app_menu",
    "plugin:menu|set_as_help_menu_for_nsapp",
    "plugin:menu|set_as_window_menu",
    "plugin:menu|set_as_windows_menu_for_nsapp",
    "plugin:menu|set_checked",
    "plugin:menu|set_enabled",
    "plugin:menu|set_icon",
    "plugin:menu|set_text",
    "plugin:menu|text",
    "plugin:path|basename",
    "plugin:path|dirname",
    "plugin:path|extname",
    "plugin:path|is_absolute",
    "plugin:path|join",
    "plugin:path|normalize",
    "plugin:path|resolve",
    "plugin:path|resolve_directory",
    "plugin:resources|close",
    "plugin:shell|execute",
    "plugin:tray|get_by_id",
    "plugin:tray|new",
    "plugin:tray|remove_by_id",
    "plugin:tray|set_icon",
    "plugin:tray|set_icon_as_template",
    "plugin:tray|set_menu",
    "plugin:tray|set_show_menu_on_left_click",
    "plugin:tray|set_temp_dir_path",
    "plugin:tray|set_title",
    "plugin:tray|set_tooltip",
    "plugin:tray|set_visible",
    "plugin:updater|check",
    "plugin:updater|download",
    "plugin:updater|install",
    "plugin:webview|get_all_webviews",
    "plugin:webview|internal_toggle_devtools",
    "plugin:webview|webview_position",
    "plugin:webview|webview_size",
    "plugin:window|available_monitors",
    "plugin:window|current_monitor",
    "plugin:window|cursor_position",
    "plugin:window|get_all_windows",
    "plugin:window|inner_position",
    "plugin:window|inner_size",
    "plugin:window|internal_toggle_maximize",
    "plugin:window|is_always_on_top",
    "plugin:window|is_closable",
    "plugin:window|is_decorated",
    "plugin:window|is_enabled",
    "plugin:window|is_focused",
    "plugin:window|is_fullscreen",
    "plugin:window|is_maximizable",
    "plugin:window|is_maximized",
    "plugin:window|is_minimizable",
    "plugin:window|is_minimized",
    "plugin:window|is_resizable",
    "plugin:window|is_visible",
    "plugin:window|monitor_from_point",
    "plugin:window|outer_position",
    "plugin:window|outer_size",
    "plugin:window|primary_monitor",
    "plugin:window|scale_factor",
    "plugin:window|theme",
    "plugin:window|title",
};

// The key goes into the text unchanged, so the page sees which command was refused.
std::string Refusal(std::string_view key) {
  return "Command " + std::string(key) + " not allowed by ACL";
}

}  // namespace

PageOrigin ClassifyPage(std::string_view uri) {
  // The slash must follow the origin directly, so a longer host name that merely begins with the
  // same text stays Remote. The bare origin without a slash is Remote too.
  bool local = uri.starts_with(kLocalOrigin) && uri.substr(kLocalOrigin.size()).starts_with('/');
  return local ? PageOrigin::Local : PageOrigin::Remote;
}

bool IsDaemonOrigin(std::string_view uri, uint16_t port) {
  if (port == 0) return false;
  for (std::string_view host : {"http://localhost:", "http://127.0.0.1:"}) {
    std::string origin = std::string(host) + std::to_string(port);
    if (uri == origin || uri.starts_with(origin + "/")) return true;
  }
  return false;
}

// The span points into a constant with static lifetime, so callers may keep it.
std::span<const std::string_view> GrantedPluginKeys() {
  return kGranted;
}

std::optional<std::string> AuthorizeCall(std::string_view key, std::string_view windowLabel, std::string_view pageUri,
                                         uint16_t daemonPort) {
  bool local = ClassifyPage(pageUri) == PageOrigin::Local;
  if (!key.starts_with("plugin:")) {
    // Neither the window label nor the table is consulted here, so an application command that
    // needs a tighter limit must check it elsewhere.
    if (local || IsDaemonOrigin(pageUri, daemonPort)) return std::nullopt;
    return Refusal(key);
  }
  // Keys are compared whole, with no wildcards: a plug-in command missing from the table is
  // refused even to the shell's own pages.
  bool granted = std::find(kGranted.begin(), kGranted.end(), key) != kGranted.end();
  bool ownWindow = windowLabel == kMainWindow.label || windowLabel == kSplashWindow.label;
  // All three conditions must hold. The daemon's dashboard may therefore call application
  // commands, yet gets the refusal text for "plugin:event|listen" although that key is granted.
  if (granted && local && ownWindow) return std::nullopt;
  return Refusal(key);
}

}  // namespace corvd::desktop
