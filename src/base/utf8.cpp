/*
 * Decodes, checks, writes and repairs UTF-8 text one code point at a time. DecodeRune alone judges
 * whether a sequence of several bytes is well formed; Valid and Sanitize walk a text by adding the
 * size it returns, and AppendRune goes the other way, from code point to bytes. Both walks stop
 * before the end of input, the one place where the size is 0, so each step moves forward.
 */
#include "base/utf8.hpp"

namespace corvd::base::utf8 {

namespace {

constexpr bool IsContinuation(unsigned char c) {
  return (c & 0xC0) == 0x80;
}

}  // namespace

Decoded DecodeRune(std::string_view s, std::size_t i) {
  if (i >= s.size()) return {kRuneError, 0};
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1};
  const std::size_t left = s.size() - i;
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };

  // The allowed range of the second byte depends on the lead byte; this rules out
  // overlong forms, surrogates and values past U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  std::size_t need;
  char32_t r;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2;
    r = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3;
    r = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4;
    r = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {kRuneError, 1};
  }
  // A truncated sequence uses up only its lead byte, so F0 9F 98 at the end of a text decodes as
  // three errors, not one.
  if (left < need) return {kRuneError, 1};
  if (at(1) < lo || at(1) > hi) return {kRuneError, 1};
  // Each further byte adds six bits: for E2 82 AC, r goes from 0x02 to 0x82 to 0x20AC.
  r = (r << 6) | (at(1) & 0x3F);
  for (std::size_t k = 2; k < need; ++k) {
    if (!IsContinuation(at(k))) return {kRuneError, 1};
    r = (r << 6) | (at(k) & 0x3F);
  }
  return {r, need};
}

bool Valid(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    Decoded d = DecodeRune(s, i);
    // The size must be tested too: a genuine U+FFFD in the text gives the same rune, but with size
    // 3.
    if (d.rune == kRuneError && d.size == 1) return false;
    i += d.size;
  }
  return true;
}

void AppendRune(std::string& out, char32_t r) {
  // Replaced before the length is chosen, so such values come out as the three bytes of U+FFFD.
  if ((r >= 0xD800 && r <= 0xDFFF) || r > kMaxRune) r = kRuneError;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

std::string Sanitize(std::string_view s) {
  if (Valid(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  std::size_t i = 0;
  while (i < s.size()) {
    Decoded d = DecodeRune(s, i);
    if (d.rune == kRuneError && d.size == 1) {
      AppendRune(out, kRuneError);
    } else {
      // Good sequences are copied as they stand, without being encoded again.
      out.append(s.substr(i, d.size));
    }
    i += d.size;
  }
  return out;
}

bool IsSpace(char32_t r) {
  switch (r) {
    case U'\t':
    case U'\n':
    case U'\v':
    case U'\f':
    case U'\r':
    case U' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

}  // namespace corvd::base::utf8
