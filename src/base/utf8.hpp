#pragma once
// UTF-8 decoding with the rules our byte forms follow: a byte that does not start a
// well-formed sequence (bad lead, truncated, overlong, surrogate, above U+10FFFF) decodes
// as one U+FFFD of length 1, so callers replace invalid input byte by byte.
#include <cstddef>
#include <string>
#include <string_view>

namespace corvd::base::utf8 {

inline constexpr char32_t kRuneError = 0xFFFD;
inline constexpr char32_t kMaxRune = 0x10FFFF;

struct Decoded {
  char32_t rune;
  std::size_t size;  // bytes consumed; 1 for an invalid byte, 0 only at the end of input
};

// Decodes the rune that starts at s[i].
Decoded DecodeRune(std::string_view s, std::size_t i = 0);

// True when the whole text is well-formed UTF-8.
bool Valid(std::string_view s);

// Appends the UTF-8 form of r (U+FFFD for surrogates and values above U+10FFFF).
void AppendRune(std::string& out, char32_t r);

// Every invalid byte replaced by U+FFFD; valid text is returned unchanged.
std::string Sanitize(std::string_view s);

// Unicode's White_Space characters: where fields are trimmed and words split.
bool IsSpace(char32_t r);

}  // namespace corvd::base::utf8
