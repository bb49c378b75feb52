// Quoting of values for messages: double quotes, backslash escapes, and escapes for
// anything that would not show as itself on a terminal.
#include <algorithm>
#include <iterator>

#include "base/strings.hpp"
#include "base/utf8.hpp"

namespace corvd::base {

namespace {

// Both ends belong to the range.
struct RuneRange {
  char32_t lo, hi;
};

// IsPrint searches this table by halves, so the ranges must be sorted by lo and must not overlap.
constexpr RuneRange kPrintable[] = {
#include "base/unicode_print_table.inc"
};

constexpr char kHex[] = "0123456789abcdef";

// Writes the highest four bits first and pads with zeros: v = 0x7F with prefix 'x' and two digits
// shifts by 4, then by 0, and gives \x7f.
void AppendHexEscape(std::string& out, char prefix, char32_t v, int digits) {
  out += '\\';
  out += prefix;
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(v >> shift) & 0xF];
}

}  // namespace

bool IsPrint(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  // Finds the first range that starts after r, so only the one before it can hold r.
  auto it = std::upper_bound(std::begin(kPrintable), std::end(kPrintable), r,
                             [](char32_t v, const RuneRange& range) { return v < range.lo; });
  // Here r lies below the first range, and stepping back would leave the array.
  if (it == std::begin(kPrintable)) return false;
  --it;
  return r <= it->hi;
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    utf8::Decoded d = utf8::DecodeRune(s, i);
    char32_t r = d.rune;
    // The size tells a broken byte from a genuine U+FFFD in the text, which takes three bytes in
    // UTF-8 and goes on to the tests below.
    if (r == utf8::kRuneError && d.size == 1) {
      AppendHexEscape(out, 'x', static_cast<unsigned char>(s[i]), 2);
      ++i;
      continue;
    }
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (IsPrint(r)) {
      out.append(s.substr(i, d.size));
    } else {
      switch (r) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (r < 0x20 || r == 0x7F)
            AppendHexEscape(out, 'x', r, 2);
          else if (r < 0x10000)
            AppendHexEscape(out, 'u', r, 4);
          else
            AppendHexEscape(out, 'U', r, 8);
      }
    }
    i += d.size;
  }
  out += '"';
  return out;
}

}  // namespace corvd::base
