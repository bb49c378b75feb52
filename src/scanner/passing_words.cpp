// The bound on the characters a text's words can hold (see json_form.hpp): a text of few
// characters repeated, crafted or binary-like, cannot hold a high-entropy word, and one cheap read
// tells so before the words are read one by one.
#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#include <tmmintrin.h>
#endif

#include "base/utf8.hpp"
#include "scanner/json_form.hpp"
#include "scanner/words.hpp"

namespace corvd::scanner::detail {
namespace {

// Marks in seen every byte of part. Most texts repeat few characters: where the processor has
// SSSE3, sixteen bytes at a time are looked up in a bit table of the ASCII bytes already marked,
// and only a block with a new one is marked byte by byte.
#if defined(__SSE2__) && (defined(__GNUC__) || defined(__clang__))
__attribute__((target("ssse3"))) bool MarkBytesBySets(std::string_view part, std::array<unsigned char, 256>& seen) {
  // Row k (the low four bits of a byte) holds bit j when byte 16 j + k is marked (j below 8).
  alignas(16) unsigned char rows[16] = {};
  for (unsigned c = 0; c < 128; ++c)
    if (seen[c]) rows[c & 15] |= static_cast<unsigned char>(1U << (c >> 4));
  __m128i table = _mm_load_si128(reinterpret_cast<const __m128i*>(rows));
  const __m128i bitOf = _mm_setr_epi8(1, 2, 4, 8, 16, 32, 64, -128, 0, 0, 0, 0, 0, 0, 0, 0);
  const __m128i low4 = _mm_set1_epi8(0x0F);
  int high = 0;
  std::size_t i = 0;
  for (; i + 16 <= part.size(); i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(part.data() + i));
    high |= _mm_movemask_epi8(v);
    // A byte from 0x80 has its sign bit set: the shuffle gives 0 and it counts as new.
    const __m128i row = _mm_shuffle_epi8(table, _mm_and_si128(v, low4));
    const __m128i bit = _mm_shuffle_epi8(bitOf, _mm_and_si128(_mm_srli_epi16(v, 4), low4));
    const __m128i marked = _mm_cmpeq_epi8(_mm_and_si128(row, bit), bit);
    const __m128i ascii = _mm_cmpgt_epi8(v, _mm_set1_epi8(-1));
    if (_mm_movemask_epi8(_mm_andnot_si128(marked, ascii)) == 0) continue;
    for (std::size_t k = 0; k < 16; ++k) {
      const auto c = static_cast<unsigned char>(part[i + k]);
      if (c < 128 && !seen[c]) {
        seen[c] = 1;
        rows[c & 15] |= static_cast<unsigned char>(1U << (c >> 4));
      }
    }
    table = _mm_load_si128(reinterpret_cast<const __m128i*>(rows));
  }
  for (; i < part.size(); ++i) {
    seen[static_cast<unsigned char>(part[i])] = 1;
    high |= static_cast<unsigned char>(part[i]) >> 7;
  }
  return high != 0;
}
#endif

// Marks every byte of part in seen; true when one is from 0x80.
bool MarkBytes(std::string_view part, std::array<unsigned char, 256>& seen) {
#if defined(__SSE2__) && (defined(__GNUC__) || defined(__clang__))
  static const bool sets = __builtin_cpu_supports("ssse3");
  if (sets) return MarkBytesBySets(part, seen);
#endif
  unsigned high = 0;
  for (char c : part) {
    seen[static_cast<unsigned char>(c)] = 1;
    high |= static_cast<unsigned char>(c) >> 7;
  }
  return high != 0;
}

// Of up to 64 bytes, how many are from 0x80, and (a bit each) which can lead a valid sequence:
// 0xC2 to 0xF4.
std::size_t HighBytes(std::string_view part, std::uint64_t& leads) {
  std::uint64_t highMask = 0;
  leads = 0;
#if defined(__SSE2__)
  std::size_t k = 0;
  for (; k + 16 <= part.size(); k += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(part.data() + k));
    const __m128i s = _mm_xor_si128(v, _mm_set1_epi8(static_cast<char>(0x80)));  // 0xC2..0xF4 as 0x42..0x74
    const __m128i lead = _mm_and_si128(_mm_cmpgt_epi8(s, _mm_set1_epi8(0x41)), _mm_cmplt_epi8(s, _mm_set1_epi8(0x75)));
    highMask |= static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(v))) << k;
    leads |= static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(lead))) << k;
  }
#else
  std::size_t k = 0;
#endif
  for (; k < part.size(); ++k) {
    const auto c = static_cast<unsigned char>(part[k]);
    highMask |= std::uint64_t{c >= 0x80} << k;
    leads |= std::uint64_t{c >= 0xC2 && c <= 0xF4} << k;
  }
  return BitCount(highMask);
}

}  // namespace

PassingWords passingWordsPossible(std::string_view text) {
  // Every character of the text is counted once: the ASCII ones in a table of the bytes present,
  // the others, decoded at each lead byte, in a short list (a text with more of them than a word
  // needs is not worth bounding). A byte from 0x80 that no valid sequence takes is U+FFFD. In the
  // JSON form an ASCII character stands for the characters of its escape, U+FFFD for "\ufffd",
  // U+2028 and U+2029 for their escapes.
  constexpr std::size_t kMaxOthers = 2 * kMinPassingWord;
  std::array<unsigned char, 256> seen{};
  std::array<char32_t, kMaxOthers> others{};
  std::size_t otherCount = 0;
  std::size_t high = 0;     // bytes from 0x80
  std::size_t inRunes = 0;  // of those, the ones in valid sequences
  bool separators = false;  // U+2028 or U+2029
  auto bounds = [&] {
    std::uint64_t plain[2] = {0, 0};
    std::uint64_t json[2] = {0, 0};
    for (unsigned c = 0; c < 128; ++c) {
      if (!seen[c]) continue;
      plain[c >> 6] |= std::uint64_t{1} << (c & 63);
      json[0] |= kEscapedAscii[c].bits[0];
      json[1] |= kEscapedAscii[c].bits[1];
    }
    auto add = [&](std::string_view chars) {
      for (unsigned char e : chars) json[e >> 6] |= std::uint64_t{1} << (e & 63);
    };
    const bool stray = high != inRunes;
    if (stray) add("\\ufffd");
    if (separators) add("\\u20289");
    std::size_t jsonOthers = 0;
    for (std::size_t k = 0; k < otherCount; ++k) jsonOthers += others[k] != 0x2028 && others[k] != 0x2029;
    return PassingWords{
        .plain = BitCount(plain[0]) + BitCount(plain[1]) + otherCount + (stray ? 1 : 0) >= kMinPassingWord,
        .json = BitCount(json[0]) + BitCount(json[1]) + jsonOthers >= kMinPassingWord};
  };
  // The last sequence decoded at each lead byte: repeated characters are decoded once.
  struct Decoded {
    std::uint32_t bytes = 0;
    bool valid = false;
  };
  std::array<Decoded, 64> last{};
  const std::size_t n = text.size();
  std::size_t chunk = 256;  // most texts reach the bounds early
  // Chunks grow, so the bounds are looked at early and then seldom.
  for (std::size_t from = 0; from < n; from += chunk, chunk = std::min<std::size_t>(chunk * 4, 64 << 10)) {
    const std::size_t to = std::min(n, from + chunk);
    const bool anyHigh = MarkBytes(text.substr(from, to - from), seen);
    if (anyHigh) {
      for (std::size_t at = from; at < to; at += 64) {
        std::uint64_t leads = 0;
        high += HighBytes(text.substr(at, std::min<std::size_t>(64, to - at)), leads);
        // Continuation bytes are counted where their lead is; only a lead starts a sequence.
        for (; leads != 0; leads &= leads - 1) {
          const std::size_t i = at + static_cast<std::size_t>(std::countr_zero(leads));
          const auto c = static_cast<unsigned char>(text[i]);
          std::uint32_t bytes = 0;
          const bool cacheable = n - i >= 4;
          if (cacheable) {
            std::memcpy(&bytes, text.data() + i, 4);
            const Decoded& before = last[c - 0xC0];
            if (before.bytes == bytes) {
              if (before.valid) inRunes += static_cast<std::size_t>(c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2);
              continue;
            }
          }
          const auto d = base::utf8::DecodeRune(text, i);
          const bool valid = !(d.rune == base::utf8::kRuneError && d.size == 1);
          if (cacheable) last[c - 0xC0] = {bytes, valid};
          if (!valid) continue;
          inRunes += d.size;
          if (d.rune == 0x2028 || d.rune == 0x2029) separators = true;
          if (std::find(others.begin(), others.begin() + otherCount, d.rune) != others.begin() + otherCount) continue;
          if (otherCount == kMaxOthers) return {.plain = true, .json = true};
          others[otherCount++] = d.rune;
        }
      }
    }
    if (auto b = bounds(); b.plain && b.json) return b;
  }
  return bounds();
}

}  // namespace corvd::scanner::detail
