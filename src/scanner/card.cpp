// Card-like numbers found by a byte scan of their own. The card row is four groups of four digits
// with a word boundary at each end: the multi-pattern engine reads it as an automaton started at
// every digit, while a scan for the few places where a number can begin, each then read at most
// nineteen bytes, costs a fraction of that on text full of digits.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "scanner/engine.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace corvd::scanner::detail {
namespace {

bool IsDigit(unsigned char c) {
  return static_cast<unsigned>(c - '0') < 10U;
}

// "\w" as RE2 reads it for "\b": ASCII letters, digits and '_'.
bool IsWord(unsigned char c) {
  return IsDigit(c) || static_cast<unsigned>((c | 0x20) - 'a') < 26U || c == '_';
}

// "[\s\-]": RE2's "\s" is the tab, line feed, form feed, carriage return and space.
bool IsSeparator(unsigned char c) {
  return c == ' ' || c == '-' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

// The end of the match that begins at s, where a word begins with a digit from 3 to 6; 0 when
// none does. The groups are fixed and a separator is never a digit, so there is at most one.
std::size_t MatchFrom(std::string_view t, std::size_t s) {
  const std::size_t n = t.size();
  std::size_t p = s;
  for (int group = 0; group < 4; ++group) {
    if (group > 0 && p < n && IsSeparator(static_cast<unsigned char>(t[p]))) ++p;
    if (n - p < 4) return 0;
    for (std::size_t k = 0; k < 4; ++k)
      if (!IsDigit(static_cast<unsigned char>(t[p + k]))) return 0;
    p += 4;
  }
  if (p < n && IsWord(static_cast<unsigned char>(t[p]))) return 0;
  return p;
}

// Of 64 bytes, where a number can begin: a digit from 3 to 6 with three more digits after it (the
// last three bytes, whose followers lie in the next block, are let through).
std::uint64_t Candidates(const char* p) {
  std::uint64_t lead = 0;
  std::uint64_t digit = 0;
#if defined(__SSE2__)
  const __m128i bias = _mm_set1_epi8(static_cast<char>(0x80));
  // v - lo below count, unsigned (count at most 128).
  auto in = [&](__m128i v, char lo, int count) {
    const __m128i shifted = _mm_xor_si128(_mm_sub_epi8(v, _mm_set1_epi8(lo)), bias);
    return _mm_cmplt_epi8(shifted, _mm_set1_epi8(static_cast<char>(count ^ 0x80)));
  };
  for (std::ptrdiff_t k = 0; k < 4; ++k) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
    lead |= static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(in(v, '3', 4)))) << (16 * k);
    digit |= static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(in(v, '0', 10)))) << (16 * k);
  }
#else
  for (std::size_t k = 0; k < 64; ++k) {
    const auto c = static_cast<unsigned char>(p[k]);
    lead |= std::uint64_t{c >= '3' && c <= '6'} << k;
    digit |= std::uint64_t{IsDigit(c)} << k;
  }
#endif
  constexpr std::uint64_t kLastThree = std::uint64_t{7} << 61;
  return lead & (((digit >> 1) & (digit >> 2) & (digit >> 3)) | kLastThree);
}

}  // namespace

std::vector<std::size_t> CardEnds(std::string_view text, std::size_t limit) {
  std::vector<std::size_t> ends;
  const std::size_t n = text.size();
  char block[64];
  for (std::size_t base = 0; base < n; base += 64) {
    const char* p = text.data() + base;
    if (n - base < 64) {
      std::memset(block, ' ', sizeof block);
      std::memcpy(block, p, n - base);
      p = block;
    }
    for (std::uint64_t starts = Candidates(p); starts != 0; starts &= starts - 1) {
      const std::size_t s = base + static_cast<std::size_t>(std::countr_zero(starts));
      // A number begins a word: "\b" before it.
      if (s > 0 && IsWord(static_cast<unsigned char>(text[s - 1]))) continue;
      if (const std::size_t end = MatchFrom(text, s)) {
        ends.push_back(end);
        if (ends.size() >= limit) return ends;
      }
    }
  }
  return ends;
}

}  // namespace corvd::scanner::detail
