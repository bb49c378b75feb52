#pragma once
// Small helpers shared by the terminal UI's tests.
#include <string>
#include <string_view>

#include "cmd/corvd/tui/model.hpp"
#include "cmd/corvd/tui/text.hpp"

namespace corvd::tui::testing {

// The text without its SGR sequences, as a terminal shows it.
inline std::string Plain(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    if (auto n = EscapeLength(s, i)) {
      i += n;
      continue;
    }
    out += s[i++];
  }
  return out;
}

// A key message as the program makes it: one character also carries itself as typed text.
inline KeyMsg KeyOf(const std::string& text) {
  return KeyMsg{text, text.size() == 1 ? text : ""};
}

}  // namespace corvd::tui::testing
