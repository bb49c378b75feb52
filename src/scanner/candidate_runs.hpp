#pragma once
// The runs of a text between separator bytes that may hold a word the high-entropy check
// passes, found 64 bytes at a time with one bit per byte, so that the bytes of every other run
// are looked at only once, in bulk. Included by the package's own sources only.
#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "scanner/words.hpp"

namespace corvd::scanner::detail {

// Which runs are looked for, and what their weight counts.
//   Plain: the text's own words. The ASCII white space separates; only runs of kMinPassingWord
//          bytes or more can qualify, and the weight is the number of bytes from 0x80 (a run
//          without one is a single word).
//   Json:  the words of the text's JSON form, where the space alone separates (the other ASCII
//          white space is escaped). The weight bounds what escaping adds to a run: one for '"',
//          '\\', a line feed, a carriage return or a tab, five for the other controls, '<', '>',
//          '&' and every byte from 0x80 (a stray byte becomes "\ufffd").
enum class RunForm { Plain, Json };

// One block of 64 bytes, bit k for byte k.
struct BlockBits {
  std::uint64_t sep = 0;    // separators
  std::uint64_t esc = 0;    // bytes the weight counts
  std::uint64_t heavy = 0;  // of those, the ones counted five times

  // The weight of the bytes that mask selects.
  std::size_t Weight(std::uint64_t mask) const { return BitCount(esc & mask) + 4 * BitCount(heavy & mask); }
  // The first and the last separator (the block holds one).
  std::size_t FirstSep() const { return static_cast<std::size_t>(std::countr_zero(sep)); }
  std::size_t LastSep() const { return static_cast<std::size_t>(63 - std::countl_zero(sep)); }
};

// The bits below bit; all of them from 64 on.
constexpr std::uint64_t BitsBelow(std::size_t bit) {
  return bit >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << bit) - 1;
}

// Bit i set where bits i to i + n - 1 of x all are: where a run of n set bits starts.
template <unsigned n>
constexpr std::uint64_t RunStarts(std::uint64_t x) {
  unsigned have = 1;
  for (; have * 2 <= n; have *= 2) x &= x >> have;
  if (have < n) x &= x >> (n - have);
  return x;
}

// Each set bit of x spread over the n bits from it upward.
template <unsigned n>
constexpr std::uint64_t SpreadUp(std::uint64_t x) {
  unsigned have = 1;
  for (; have * 2 <= n; have *= 2) x |= x << have;
  if (have < n) x |= x << (n - have);
  return x;
}

// The separators and weighted bytes of 64 bytes at p.
template <RunForm kForm>
BlockBits ClassifyBlock(const char* p) {
  BlockBits b;
#if defined(__SSE2__)
  const __m128i bias = _mm_set1_epi8(static_cast<char>(0x80));
  for (std::ptrdiff_t k = 0; k < 4; ++k) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
    __m128i sp = _mm_cmpeq_epi8(v, _mm_set1_epi8(' '));
    if constexpr (kForm == RunForm::Plain) {
      // 0x09..0x0D: v - 9 below 5, unsigned.
      const __m128i shifted = _mm_xor_si128(_mm_sub_epi8(v, _mm_set1_epi8(9)), bias);
      sp = _mm_or_si128(sp, _mm_cmplt_epi8(shifted, _mm_set1_epi8(static_cast<char>(5 ^ 0x80))));
      b.esc |= static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(v))) << (16 * k);
    } else {
      const __m128i control = _mm_cmplt_epi8(_mm_xor_si128(v, bias), _mm_set1_epi8(static_cast<char>(0x20 ^ 0x80)));
      __m128i light = _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\')));
      light = _mm_or_si128(light, _mm_cmpeq_epi8(v, _mm_set1_epi8('\n')));
      light = _mm_or_si128(light, _mm_cmpeq_epi8(v, _mm_set1_epi8('\r')));
      light = _mm_or_si128(light, _mm_cmpeq_epi8(v, _mm_set1_epi8('\t')));
      __m128i h = _mm_or_si128(control, _mm_cmpeq_epi8(v, _mm_set1_epi8('<')));
      h = _mm_or_si128(h, _mm_cmpeq_epi8(v, _mm_set1_epi8('>')));
      h = _mm_or_si128(h, _mm_cmpeq_epi8(v, _mm_set1_epi8('&')));
      h = _mm_andnot_si128(light, _mm_or_si128(h, v));  // v's sign bits: bytes from 0x80
      b.esc |= static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(light, h)))) << (16 * k);
      b.heavy |= static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(h))) << (16 * k);
    }
    b.sep |= static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(sp))) << (16 * k);
  }
#else
  for (std::size_t k = 0; k < 64; ++k) {
    const auto c = static_cast<unsigned char>(p[k]);
    const bool isSep = c == ' ' || (kForm == RunForm::Plain && c >= 9 && c <= 13);
    const bool isLight = c == '"' || c == '\\' || c == '\n' || c == '\r' || c == '\t';
    const bool isHeavy = !isLight && (c < 0x20 || c >= 0x80 || c == '<' || c == '>' || c == '&');
    b.sep |= std::uint64_t{isSep} << k;
    if constexpr (kForm == RunForm::Json) {
      b.esc |= std::uint64_t{isLight || isHeavy} << k;
      b.heavy |= std::uint64_t{isHeavy} << k;
    } else {
      b.esc |= std::uint64_t{c >= 0x80} << k;
    }
  }
#endif
  return b;
}

// The search over one text: the run that goes on from block to block, and the caller's f.
template <RunForm kForm, typename F>
class CandidateRuns {
 public:
  CandidateRuns(std::string_view text, F& f) : text_(text), f_(f) {}

  bool Any() {
    const std::size_t n = text_.size();
    char padded[64];
    for (std::size_t base = 0; base < n; base += 64) {
      const char* p = text_.data() + base;
      if (n - base < 64) {
        // Padding past the end is space: it ends the last run there.
        std::memset(padded, ' ', sizeof padded);
        std::memcpy(padded, p, n - base);
        p = padded;
      }
      const BlockBits b = ClassifyBlock<kForm>(p);
      if (b.sep == 0) {  // the whole block lies inside one run
        runWeight_ += b.Weight(~std::uint64_t{0});
        continue;
      }
      if (kForm == RunForm::Plain ? PlainRuns(base, b) : JsonRuns(base, b)) return true;
      // The run that starts after the block's last separator goes on into the next block.
      runBegin_ = base + b.LastSep() + 1;
      runWeight_ = b.Weight(~BitsBelow(b.LastSep() + 1));
    }
    return n > runBegin_ && f_(runBegin_, n, runWeight_);
  }

 private:
  // Whether a block can be passed over: no run within it or ending in it is kMinPassingWord
  // long, and (for the JSON form) neither it nor the run carried into it holds a byte to escape.
  bool Idle(std::size_t base, const BlockBits& b, std::uint64_t longRuns) const {
    if (longRuns != 0 || Carried(base, b)) return false;
    return kForm == RunForm::Plain || ((b.esc & ~b.sep) == 0 && runWeight_ == 0);
  }

  // The run carried into the block, up to its first separator, is kMinPassingWord long.
  bool Carried(std::size_t base, const BlockBits& b) const {
    return base - runBegin_ + b.FirstSep() >= kMinPassingWord;
  }

  // The carried run ends at the block's first separator.
  bool CarriedRun(std::size_t base, const BlockBits& b) {
    const std::size_t first = b.FirstSep();
    return f_(runBegin_, std::min(base + first, text_.size()), runWeight_ + b.Weight(BitsBelow(first)));
  }

  // Only runs of kMinPassingWord bytes or more can hold a word that qualifies: the run carried
  // into this block when it is that long, then the runs within the block that hold a long-run
  // start.
  bool PlainRuns(std::size_t base, const BlockBits& b) {
    const std::uint64_t longRuns = RunStarts<kMinPassingWord>(~b.sep);
    if (Idle(base, b, longRuns)) return false;
    if (Carried(base, b) && CarriedRun(base, b)) return true;
    return RunsAround(base, b, longRuns);
  }

  // Only runs that hold a byte to escape can matter: the run carried into this block, then the
  // runs around the block's escape bits, not every run between its spaces. Without a byte
  // counted five times, each byte of a run stays or becomes '\\' and one other character, so its
  // escaped form holds at most one character more than its length: a run shorter than
  // kMinPassingWord - 1 bytes within the block cannot qualify. Such runs are passed over by
  // looking only at the escapes counted five times and at those in runs that long.
  bool JsonRuns(std::size_t base, const BlockBits& b) {
    const std::uint64_t word = ~b.sep;
    if (Idle(base, b, RunStarts<kMinPassingWord>(word))) return false;
    const std::size_t first = b.FirstSep();
    if (std::min(base + first, text_.size()) > runBegin_ && CarriedRun(base, b)) return true;
    const std::uint64_t longEnough = SpreadUp<kMinPassingWord - 1>(RunStarts<kMinPassingWord - 1>(word));
    return RunsAround(base, b, b.heavy | (b.esc & longEnough));
  }

  // Hands on the run around each marked byte after the block's first separator, each run once;
  // the block's last run goes on past the block and is left for the next one.
  bool RunsAround(std::size_t base, const BlockBits& b, std::uint64_t marks) {
    for (std::uint64_t rest = marks & ~BitsBelow(b.FirstSep() + 1); rest != 0;) {
      const auto at = static_cast<std::size_t>(std::countr_zero(rest));
      const auto start = static_cast<std::size_t>(63 - std::countl_zero(b.sep & BitsBelow(at))) + 1;
      const std::uint64_t after = b.sep & ~BitsBelow(at + 1);
      if (after == 0) break;
      const auto end = static_cast<std::size_t>(std::countr_zero(after));
      const std::size_t runEnd = std::min(base + end, text_.size());
      if (runEnd > base + start && f_(base + start, runEnd, b.Weight(BitsBelow(end) & ~BitsBelow(start)))) return true;
      rest &= ~BitsBelow(end);
    }
    return false;
  }

  std::string_view text_;
  F& f_;
  std::size_t runBegin_ = 0;   // where the run going on into the next block began
  std::size_t runWeight_ = 0;  // its weight so far
};

// Calls f(begin, end, weight) for each run of text, in order, that may hold a word that
// qualifies, until f returns true (then true). The runs that cannot are passed over unread.
template <RunForm kForm, typename F>
bool AnyCandidateRun(std::string_view text, F&& f) {
  return CandidateRuns<kForm, F>(text, f).Any();
}

static_assert(RunStarts<23>(~std::uint64_t{0} >> 41) == 1 && RunStarts<23>(~std::uint64_t{0} >> 42) == 0);
static_assert(SpreadUp<22>(1) == (std::uint64_t{1} << 22) - 1);

}  // namespace corvd::scanner::detail
