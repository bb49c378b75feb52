#pragma once
// Text measured as the terminal draws it: UTF-8 runes with their column widths, and SGR escape
// sequences ("\x1b[...m") that take no columns. Styled blocks are built and measured with these.
#include <string>
#include <string_view>
#include <vector>

namespace corvd::tui {

// Decodes the rune at s[i] and moves i past it; an invalid byte gives U+FFFD and moves by one.
char32_t NextRune(std::string_view s, std::size_t& i);
// Columns a rune takes: 0 for controls and combining marks, 2 for wide East Asian and emoji.
int RuneWidth(char32_t r);

// Length of the escape sequence at s[i] (0 when s[i] starts none).
std::size_t EscapeLength(std::string_view s, std::size_t i);

// Columns of one line, escapes not counted.
int LineWidth(std::string_view line);
// Columns of the widest line.
int Width(std::string_view text);
std::vector<std::string> SplitLines(std::string_view text);
std::string JoinLines(const std::vector<std::string>& lines);

// The line cut to at most width columns, escapes kept.
std::string Truncate(std::string_view line, int width);
// The line padded on the right with blanks to width columns.
std::string PadRight(std::string_view line, int width);
// Greedy word wrap to width columns; a word longer than width is broken. Breaks drop the blanks
// they fall on; leading blanks of a line stay. width <= 0 leaves the text as it is.
std::string Wrap(std::string_view text, int width);

}  // namespace corvd::tui
