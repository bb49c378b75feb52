/*
 * Finds, reads and writes the desktop entry that starts a program at log-in. The path is worked
 * out once by the caller and passed to the other two functions, and the file itself is the only
 * state.
 */
#include "desktop/login_item.hpp"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/files.hpp"
#include "base/strings.hpp"

namespace corvd::desktop {
namespace {

// The Exec key's quoting: the path in double quotes, with \, ", ` and $ escaped.
std::string QuoteExec(const std::string& path) {
  // The path /opt/a$b leaves the loop as "/opt/a\$b" and is returned as "/opt/a\\$b"; a backslash
  // in the path ends up as four.
  std::string out = "\"";
  for (char c : path) {
    if (c == '\\' || c == '"' || c == '`' || c == '$') out += '\\';
    out += c;
  }
  // A backslash is itself escaped once more by the desktop-entry string rules.
  return base::ReplaceAll(out + "\"", "\\", "\\\\");
}

}  // namespace

base::Result<std::string> LoginItemPath() {
  // A relative or empty value is passed over in favour of HOME.
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg == '/')
    return std::string(xdg) + "/autostart/corvendal.desktop";
  const char* home = std::getenv("HOME");
  if (!home || !*home) return base::Fail("login item: no home folder");
  return std::string(home) + "/.config/autostart/corvendal.desktop";
}

base::Result<bool> LoginItemEnabled(const std::string& path) {
  std::ifstream in(path);
  if (!in) {
    // A missing entry is an ordinary "off", while one that exists but cannot be opened is an
    // error.
    if (errno == ENOENT || !std::filesystem::exists(path)) return false;
    return base::Failf("login item: read {}", path);
  }
  for (std::string line; std::getline(in, line);) {
    auto l = base::TrimSpace(line);
    if (l == "Hidden=true" || l == "X-GNOME-Autostart-enabled=false") return false;
  }
  // A file with neither switch, even an empty one, counts as enabled.
  return true;
}

base::Status EnableLoginItem(const std::string& path, const std::string& executable) {
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  if (ec) return base::Failf("login item: create folder: {}", ec.message());
  // The whole text is rebuilt, so an earlier "Hidden=true" does not survive enabling.
  std::string entry =
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=Corvendal\n"
      "Exec=" +
      QuoteExec(executable) +
      "\n"
      "Icon=corvendal\n"
      "Terminal=false\n"
      "X-GNOME-Autostart-enabled=true\n";
  return base::WriteFileAtomic(path, entry, 0644);
}

}  // namespace corvd::desktop
