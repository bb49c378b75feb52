#pragma once
// What the high-entropy check and the bound on a text's characters share: the length a word needs
// and the characters an ASCII byte becomes in the JSON form. Included by the package's own sources
// only.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace corvd::scanner::detail {

// Entropy is at most log2 of the number of distinct characters, and log2(22) < 4.5: a word needs
// 23 distinct characters, so at least 23 bytes, to pass the threshold. Other words are skipped
// without computing it; what is found stays the same.
inline constexpr std::size_t kMinPassingWord = 23;

// Set bits, without a library call where the target lacks the instruction.
inline std::size_t BitCount(std::uint64_t v) {
  v = v - ((v >> 1) & 0x5555555555555555ULL);
  v = (v & 0x3333333333333333ULL) + ((v >> 2) & 0x3333333333333333ULL);
  v = (v + (v >> 4)) & 0x0F0F0F0F0F0F0F0FULL;
  return static_cast<std::size_t>((v * 0x0101010101010101ULL) >> 56);
}

// An ASCII byte in the JSON form: how many characters it becomes and which.
struct EscapedAscii {
  std::uint64_t bits[2] = {0, 0};
  std::size_t length = 0;
};

inline constexpr std::array<EscapedAscii, 128> kEscapedAscii = [] {
  constexpr char kHex[] = "0123456789abcdef";
  std::array<EscapedAscii, 128> t{};
  for (unsigned c = 0; c < 128; ++c) {
    std::string_view form;
    char u[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
    char two[2] = {'\\', static_cast<char>(c)};
    if (c >= 0x20 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&') {
      two[0] = static_cast<char>(c);
      form = std::string_view(two, 1);
    } else if (c == '"' || c == '\\') {
      form = std::string_view(two, 2);
    } else if (c == '\n' || c == '\r' || c == '\t') {
      two[1] = c == '\n' ? 'n' : c == '\r' ? 'r' : 't';
      form = std::string_view(two, 2);
    } else {
      form = std::string_view(u, 6);
    }
    for (char ch : form) t[c].bits[static_cast<unsigned char>(ch) >> 6] |= std::uint64_t{1} << (ch & 63);
    t[c].length = form.size();
  }
  return t;
}();

}  // namespace corvd::scanner::detail
