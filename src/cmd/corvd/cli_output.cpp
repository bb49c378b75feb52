/*
 * Pads text for columns by counting decoded code points instead of bytes; text already at the
 * width or beyond comes back uncut.
 */
#include "cmd/corvd/cli_output.hpp"

#include "base/utf8.hpp"

namespace corvd::cmd {

std::string PadRight(std::string_view text, std::size_t width) {
  std::size_t runes = 0;
  for (std::size_t i = 0; i < text.size();) {
    auto d = base::utf8::DecodeRune(text, i);
    i += d.size > 0 ? d.size : 1;
    ++runes;
  }
  std::string out(text);
  if (runes < width) out.append(width - runes, ' ');
  return out;
}

}  // namespace corvd::cmd
