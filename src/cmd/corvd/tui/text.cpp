/*
 * Measures, cuts, pads and wraps styled terminal text by columns rather than bytes. The walks over
 * a line share one shape: EscapeLength is asked first, so that a sequence is skipped or copied
 * whole, and only then does NextRune decode a rune for RuneWidth to measure. Indexes move by bytes
 * while widths grow by columns, and the two must not be mixed. Wrap feeds each line to its own
 * LineWrapper, which holds back a word and the blanks before it until it knows where they go.
 */
#include "cmd/corvd/tui/text.hpp"

#include "base/strings.hpp"
#include "base/utf8.hpp"

namespace corvd::tui {

char32_t NextRune(std::string_view s, std::size_t& i) {
  const auto d = base::utf8::DecodeRune(s, i);
  i += d.size;
  return d.rune;
}

// Runes are measured one by one, so joined emoji add up: two wide ones around U+200D give 2 + 0 +
// 2 = 4 columns.
int RuneWidth(char32_t r) {
  if (r < 0x20 || (r >= 0x7F && r < 0xA0)) return 0;
  if ((r >= 0x0300 && r <= 0x036F) || (r >= 0x200B && r <= 0x200F) || (r >= 0xFE00 && r <= 0xFE0F)) return 0;
  const bool wide = (r >= 0x1100 && r <= 0x115F) || (r >= 0x2E80 && r <= 0xA4CF) || (r >= 0xAC00 && r <= 0xD7A3) ||
                    (r >= 0xF900 && r <= 0xFAFF) || (r >= 0xFE30 && r <= 0xFE4F) || (r >= 0xFF00 && r <= 0xFF60) ||
                    (r >= 0xFFE0 && r <= 0xFFE6) || (r >= 0x1F300 && r <= 0x1FAFF) || (r >= 0x20000 && r <= 0x3FFFD);
  return wide ? 2 : 1;
}

// Needs i < s.size(). The sequence ends at its first byte in 0x40-0x7E: for "\x1b[1m" at i = 0
// that is the 'm' at j = 3, so the length is 4.
std::size_t EscapeLength(std::string_view s, std::size_t i) {
  if (s[i] != '\x1b' || i + 1 >= s.size() || s[i + 1] != '[') return 0;
  for (std::size_t j = i + 2; j < s.size(); ++j) {
    const auto c = static_cast<unsigned char>(s[j]);
    if (c >= 0x40 && c <= 0x7E) return j - i + 1;
  }
  // An unfinished sequence takes the rest of the string, so its parameters are not counted as
  // columns.
  return s.size() - i;
}

int LineWidth(std::string_view line) {
  int w = 0;
  for (std::size_t i = 0; i < line.size();) {
    if (auto n = EscapeLength(line, i)) {
      i += n;
      continue;
    }
    w += RuneWidth(NextRune(line, i));
  }
  return w;
}

std::vector<std::string> SplitLines(std::string_view text) {
  return base::Split(text, "\n");
}

std::string JoinLines(const std::vector<std::string>& lines) {
  return base::Join(lines, "\n");
}

int Width(std::string_view text) {
  int w = 0;
  for (const auto& l : SplitLines(text)) w = std::max(w, LineWidth(l));
  return w;
}

std::string Truncate(std::string_view line, int width) {
  std::string out;
  int w = 0;
  for (std::size_t i = 0; i < line.size();) {
    if (auto n = EscapeLength(line, i)) {
      out.append(line.substr(i, n));
      i += n;
      continue;
    }
    const std::size_t start = i;
    const int rw = RuneWidth(NextRune(line, i));
    // A wide rune that would cross the edge is left out whole: two 2-column runes cut to 3 columns
    // leave 2. A zero-width rune still passes when w == width, so a combining mark stays with its
    // base.
    if (w + rw > width) {
      // Skip the rest of the text but keep its escapes, so that a closing reset still comes.
      for (std::size_t j = i; j < line.size();) {
        if (auto n = EscapeLength(line, j)) {
          out.append(line.substr(j, n));
          j += n;
        } else {
          // Byte steps are enough here, as no byte of a multi-byte UTF-8 rune equals 0x1b.
          ++j;
        }
      }
      return out;
    }
    w += rw;
    out.append(line.substr(start, i - start));
  }
  return out;
}

std::string PadRight(std::string_view line, int width) {
  std::string out(line);
  const int w = LineWidth(line);
  if (w < width) out.append(static_cast<std::size_t>(width - w), ' ');
  return out;
}

namespace {

// lineW is the width of lines.back(); word and blanks are pending, with the blanks standing before
// the word. Escapes go into word without adding to wordW, so a word can be non-empty and still
// have width 0.
struct LineWrapper {
  int width;
  std::vector<std::string> lines{""};
  int lineW = 0;
  std::string word;
  int wordW = 0;
  std::string blanks;
  int blanksW = 0;

  void NewLine() {
    lines.emplace_back();
    lineW = 0;
  }
  void FlushWord() {
    if (word.empty() && blanks.empty()) return;
    if (wordW == 0) {
      // Trailing blanks: keep those that fit, never start a line with them.
      const int room = std::max(0, std::min(blanksW, width - lineW));
      lines.back() += blanks.substr(0, static_cast<std::size_t>(room)) + word;
      lineW += room;
      word.clear();
      blanks.clear();
      blanksW = 0;
      return;
    }
    // With width 5, "ab  cde" needs 2 + 2 + 3 = 7 columns, so "cde" opens a new line and the two
    // blanks are dropped.
    if (lineW + blanksW + wordW <= width) {
      lines.back() += blanks + word;
      lineW += blanksW + wordW;
    } else {
      if (lineW > 0) NewLine();
      // A word wider than the line is broken into pieces of the line's width.
      for (std::size_t i = 0; i < word.size();) {
        if (auto n = EscapeLength(word, i)) {
          lines.back().append(word, i, n);
          i += n;
          continue;
        }
        const std::size_t start = i;
        const int rw = RuneWidth(NextRune(word, i));
        // The lineW > 0 test puts at least one rune on a line, even a 2-column rune when width is
        // 1; without it an empty line would come first.
        if (lineW + rw > width && lineW > 0) NewLine();
        lines.back().append(word, start, i - start);
        lineW += rw;
      }
    }
    word.clear();
    wordW = 0;
    blanks.clear();
    blanksW = 0;
  }
};

}  // namespace

std::string Wrap(std::string_view text, int width) {
  if (width <= 0) return std::string(text);
  std::vector<std::string> out;
  for (const auto& line : SplitLines(text)) {
    LineWrapper w{width};
    for (std::size_t i = 0; i < line.size();) {
      if (auto n = EscapeLength(line, i)) {
        w.word.append(line, i, n);
        i += n;
        continue;
      }
      const std::size_t start = i;
      const char32_t r = NextRune(line, i);
      if (r == ' ') {
        if (w.wordW > 0) w.FlushWord();
        w.blanks += ' ';
        w.blanksW += 1;
        continue;
      }
      w.word.append(line, start, i - start);
      w.wordW += RuneWidth(r);
    }
    w.FlushWord();
    out.insert(out.end(), w.lines.begin(), w.lines.end());
  }
  return JoinLines(out);
}

}  // namespace corvd::tui
