/*
 * Lays out text blocks for the terminal and wraps them in SGR sequences. Render works in a fixed
 * order: wrap, pad, fix the height, colour, then frame. Widths are therefore settled before the
 * colours go on, and the border lies outside the styled area. Place and JoinVertical then arrange
 * finished blocks.
 */
#include "cmd/corvd/tui/style.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "cmd/corvd/tui/text.hpp"

namespace corvd::tui {

// Joins the set attributes with semicolons: bold with colour 82 gives "1;38;5;82" between the
// escape prefix and the final m. A negative fg adds no colour.
std::string Sgr(bool bold, bool reverse, int fg) {
  std::string params;
  auto add = [&](const std::string& p) {
    if (!params.empty()) params += ';';
    params += p;
  };
  if (bold) add("1");
  if (reverse) add("7");
  if (fg >= 0) add(fmt::format("38;5;{}", fg));
  if (params.empty()) return {};
  return "\x1b[" + params + "m";
}

namespace {

struct BorderGlyphs {
  std::string_view tl, tr, bl, br, h, v;
};

BorderGlyphs Glyphs(Border b) {
  if (b == Border::Thick) return {"┏", "┓", "┗", "┛", "━", "┃"};
  return {"╭", "╮", "╰", "╯", "─", "│"};
}

std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

}  // namespace

std::string Style::Render(std::string_view text) const {
  // The padding comes out of the width: 20 with 2 on each side wraps the text at 16. At least one
  // column is kept, while 0 means no wrapping.
  const int inner = width > 0 ? std::max(width - padLeft - padRight, 1) : 0;
  std::vector<std::string> lines = SplitLines(inner > 0 ? Wrap(text, inner) : std::string(text));

  int blockW = 0;
  for (auto& l : lines) {
    l.insert(0, static_cast<std::size_t>(padLeft), ' ');
    l.append(static_cast<std::size_t>(padRight), ' ');
    blockW = std::max(blockW, LineWidth(l));
  }
  if (width > 0) blockW = std::max(blockW, width);
  for (int i = 0; i < padTop; ++i) lines.insert(lines.begin(), "");
  for (int i = 0; i < padBottom; ++i) lines.emplace_back();
  while (static_cast<int>(lines.size()) < height) lines.emplace_back();
  // Cutting comes after padding and filling, so the bottom padding is the first to go.
  if (maxHeight >= 0 && static_cast<int>(lines.size()) > maxHeight) lines.resize(static_cast<std::size_t>(maxHeight));

  const std::string on = Sgr(bold, reverse, fg);
  for (auto& l : lines) {
    // Lines are filled to the block's width before the attributes are put around them, so reverse
    // video covers the whole rectangle and not just the text.
    l = PadRight(l, blockW);
    if (!on.empty()) l.insert(0, on).append(kReset);
  }
  if (border == Border::None) return JoinLines(lines);

  const auto g = Glyphs(border);
  const std::string bon = Sgr(false, false, borderFg);
  const std::string boff = bon.empty() ? "" : std::string(kReset);
  auto edge = [&](std::string_view s) { return bon + std::string(s) + boff; };
  std::vector<std::string> out;
  out.push_back(edge(std::string(g.tl) + Repeat(g.h, blockW) + std::string(g.tr)));
  for (const auto& l : lines) out.push_back(edge(g.v).append(l).append(edge(g.v)));
  out.push_back(edge(std::string(g.bl) + Repeat(g.h, blockW) + std::string(g.br)));
  return JoinLines(out);
}

std::string Place(int width, int height, std::string_view block) {
  auto lines = SplitLines(block);
  const int bw = Width(block);
  const int bh = static_cast<int>(lines.size());
  if (bw < width) {
    // An odd remainder goes to the right: a block 4 wide in 11 columns gets 3 blanks on the left
    // and 4 on the right. Rows are split likewise, with the extra one below.
    const int left = (width - bw) / 2;
    for (auto& l : lines) l = PadRight(l.insert(0, static_cast<std::size_t>(left), ' '), width);
  }
  if (bh < height) {
    const int top = (height - bh) / 2;
    const std::string blank(static_cast<std::size_t>(std::max(width, bw)), ' ');
    lines.insert(lines.begin(), static_cast<std::size_t>(top), blank);
    while (static_cast<int>(lines.size()) < height) lines.push_back(blank);
  }
  return JoinLines(lines);
}

std::string JoinVertical(const std::vector<std::string>& blocks) {
  std::string out;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    if (i) out += '\n';
    out += blocks[i];
  }
  return out;
}

}  // namespace corvd::tui
