#pragma once
// What the five sections share: the refresh message, the row styles of the activity list and
// the title mark of a failed fetch.
#include <string>

#include "cmd/corvd/tui/model.hpp"
#include "cmd/corvd/tui/style.hpp"

namespace corvd::tui::sections {

// The root sends it when the live feed announces a change; the MCP Hub and the Integrations
// section fetch their data again on it.
struct HubRefreshMsg {};

inline constexpr std::string_view kFetchErrorMark = "  [fetch error]";
inline std::string WithFetchError(std::string title) {
  title += kFetchErrorMark;
  return title;
}

inline const Style& NeutralRowStyle() {
  static const Style s = Style{}.Foreground(240);
  return s;
}
inline const Style& DenyRowStyle() {
  static const Style s = Style{}.Foreground(196);
  return s;
}
inline const Style& ApproveRowStyle() {
  static const Style s = Style{}.Foreground(214);
  return s;
}

// Text in one foreground colour (and bold when asked).
inline std::string Paint(std::string_view text, int fg, bool bold = false) {
  return Style{}.Foreground(fg).Bold(bold).Render(text);
}

}  // namespace corvd::tui::sections
