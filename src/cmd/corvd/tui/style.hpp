#pragma once
// Styled text blocks: bold, reverse video and 256-colour foregrounds written as SGR sequences,
// with width (wrapping and padding), height, padding, borders and centred placement. The
// program's renderer turns the sequences into terminal attributes.
#include <string>
#include <string_view>
#include <vector>

namespace corvd::tui {

enum class Border { None, Rounded, Thick };

struct Style {
  bool bold = false;
  bool reverse = false;
  int fg = -1;         // palette index, -1 for the terminal's default
  int width = 0;       // 0: as wide as the text; otherwise wraps and pads (padding included, border not)
  int height = 0;      // minimum lines, padding included, border not
  int maxHeight = -1;  // lines kept at most, border not counted; -1 for no limit
  int padTop = 0, padRight = 0, padBottom = 0, padLeft = 0;
  Border border = Border::None;
  int borderFg = -1;

  Style& Bold(bool on = true) {
    bold = on;
    return *this;
  }
  Style& Reverse(bool on = true) {
    reverse = on;
    return *this;
  }
  Style& Foreground(int colour) {
    fg = colour;
    return *this;
  }
  Style& Width(int w) {
    width = w;
    return *this;
  }
  Style& Height(int h) {
    height = h;
    return *this;
  }
  Style& MaxHeight(int h) {
    maxHeight = h;
    return *this;
  }
  Style& Padding(int vertical, int horizontal) {
    padTop = padBottom = vertical;
    padLeft = padRight = horizontal;
    return *this;
  }
  Style& PaddingLeft(int n) {
    padLeft = n;
    return *this;
  }
  Style& WithBorder(Border b, int colour = -1) {
    border = b;
    borderFg = colour;
    return *this;
  }

  std::string Render(std::string_view text) const;
};

// The SGR sequence that starts the given attributes ("" when none is set).
std::string Sgr(bool bold, bool reverse, int fg);
inline constexpr std::string_view kReset = "\x1b[0m";

// The block centred in an area width x height; a block larger than the area is left as it is.
std::string Place(int width, int height, std::string_view block);
// Blocks one under the other, aligned left.
std::string JoinVertical(const std::vector<std::string>& blocks);

}  // namespace corvd::tui
