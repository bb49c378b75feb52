// Shannon entropy and the high-entropy word check.
#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <unordered_map>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/json.hpp"
#include "base/strings.hpp"
#include "base/utf8.hpp"
#include "scanner/candidate_runs.hpp"
#include "scanner/expression.hpp"
#include "scanner/json_form.hpp"
#include "scanner/scanner.hpp"
#include "scanner/words.hpp"

namespace corvd::scanner {
namespace {

using detail::BitCount;
using detail::kEscapedAscii;
using detail::kMinPassingWord;

constexpr std::size_t kMinEntropyWord = 20;
constexpr double kEntropyThreshold = 4.5;
static_assert(kMinPassingWord >= kMinEntropyWord);

const re2::RE2& UUIDWord() {
  static const re2::RE2& re = detail::Compile("^[a-f0-9]{8}-[a-f0-9]{4}-[a-f0-9]{4}-[a-f0-9]{4}-[a-f0-9]{12}$");
  return re;
}

// What a byte may be: part of a word, an ASCII space, a lead byte of a multi-byte space (U+0085
// and U+00A0 begin with 0xC2, U+1680 with 0xE1, U+2000..U+205F with 0xE2, U+3000 with 0xE3), or a
// continuation byte, which may end such a space.
enum ByteClass : unsigned char { kWordByte, kAsciiSpace, kSpaceLead, kContinuation };

constexpr std::array<ByteClass, 256> kByteClass = [] {
  std::array<ByteClass, 256> t{};
  for (unsigned char c : {'\t', '\n', '\v', '\f', '\r', ' '}) t[c] = kAsciiSpace;
  for (unsigned c = 0x80; c <= 0xBF; ++c) t[c] = kContinuation;
  for (unsigned c : {0xC2u, 0xE1u, 0xE2u, 0xE3u}) t[c] = kSpaceLead;
  return t;
}();

// The words of a text are the runs between white-space characters, decoded as UTF-8 from left to
// right (a byte that starts no valid sequence is one character). Since a continuation byte never
// starts a character, whether byte i belongs to a white-space character can be told locally.
class SpaceMap {
 public:
  explicit SpaceMap(std::string_view text) : text_(text) {}

  // The length of the white-space character that starts at i; 0 when none starts there.
  std::size_t StartsAt(std::size_t i) const {
    switch (kByteClass[static_cast<unsigned char>(text_[i])]) {
      case kAsciiSpace:
        return 1;
      case kSpaceLead: {
        auto d = base::utf8::DecodeRune(text_, i);
        return base::utf8::IsSpace(d.rune) ? d.size : 0;
      }
      default:
        return 0;
    }
  }

  // True when byte i is part of a white-space character.
  bool InSpace(std::size_t i) const {
    switch (kByteClass[static_cast<unsigned char>(text_[i])]) {
      case kWordByte:
        return false;
      case kAsciiSpace:
        return true;
      case kSpaceLead:
        return StartsAt(i) != 0;
      case kContinuation:
        for (std::size_t k = 1; k <= 3 && k <= i; ++k) {
          if (kByteClass[static_cast<unsigned char>(text_[i - k])] == kSpaceLead) return StartsAt(i - k) > k;
          if (kByteClass[static_cast<unsigned char>(text_[i - k])] != kContinuation) return false;
        }
        return false;
    }
    return false;
  }

 private:
  std::string_view text_;
};

// The characters of a text and how often each occurs: ASCII in a table, other characters (an
// invalid byte counts as U+FFFD) in a map of the distinct ones. Reused from word to word without
// clearing the whole table.
class CharCounts {
 public:
  void Count(std::string_view text) {
    for (unsigned char c : seen_) ascii_[c] = 0;
    seen_.clear();
    // A map grown by one word of many characters is dropped, so clearing stays cheap for the rest.
    if (others_.bucket_count() > 1024) {
      others_ = {};
    } else {
      others_.clear();
    }
    total_ = 0;
    std::size_t* last = nullptr;  // the count of the previous non-ASCII character, runs being common
    char32_t lastRune = 0;
    for (std::size_t i = 0; i < text.size();) {
      auto c = static_cast<unsigned char>(text[i]);
      if (c < 0x80) {
        if (ascii_[c]++ == 0) seen_.push_back(c);
        ++i;
      } else {
        auto d = base::utf8::DecodeRune(text, i);
        if (last == nullptr || d.rune != lastRune) {
          last = &others_[d.rune];
          lastRune = d.rune;
        }
        ++*last;
        i += d.size;
      }
      ++total_;
    }
  }

  std::size_t Distinct() const { return seen_.size() + others_.size(); }

  // Bits per character: the sum over distinct characters of -p log2 p.
  double Entropy() const {
    if (total_ == 0) return 0;
    const auto n = static_cast<double>(total_);
    double h = 0;
    auto add = [&](std::size_t count) {
      double p = static_cast<double>(count) / n;
      h -= p * std::log2(p);
    };
    for (unsigned char c : seen_) add(ascii_[c]);
    for (const auto& [rune, count] : others_) add(count);
    return h;
  }

 private:
  std::array<std::size_t, 128> ascii_{};
  std::vector<unsigned char> seen_;  // the ASCII characters counted, in order of appearance
  std::unordered_map<char32_t, std::size_t> others_;
  std::size_t total_ = 0;
};

// What a byte adds to the bound on a word's distinct characters (see Qualifies).
struct ByteBits {
  std::uint64_t low = 0;   // an ASCII character from 0 to 63
  std::uint64_t high = 0;  // from 64 to 127
  std::uint8_t lead = 0;   // a lead byte, from 0xC0
  std::uint8_t stray = 0;  // a continuation byte, U+FFFD where no lead takes it
};

constexpr std::array<ByteBits, 256> kByteBits = [] {
  std::array<ByteBits, 256> t{};
  for (unsigned c = 0; c < 256; ++c) {
    if (c < 64) {
      t[c].low = std::uint64_t{1} << c;
    } else if (c < 128) {
      t[c].high = std::uint64_t{1} << (c - 64);
    } else if (c >= 0xC0) {
      t[c].lead = 1;
    } else {
      t[c].stray = 1;
    }
  }
  return t;
}();

bool Qualifies(std::string_view word, CharCounts& counts) {
  // Fewer than kMinPassingWord distinct characters cannot pass (see there), and most words stop
  // here. A bound on the distinct characters comes cheaper than counting them: the ASCII ones
  // from a bit set; every other character starts with a byte from 0xC0 up, except U+FFFD for a
  // stray byte 0x80..0xBF.
  // One table load per byte and no branch or store: the bit of an ASCII character among 0..63 or
  // 64..127, and a count of lead bytes in the bits above 127 of the second word.
  std::uint64_t low = 0;
  std::uint64_t high = 0;
  std::size_t leads = 0;
  std::uint64_t strayBytes = 0;
  std::size_t i = 0;
  for (; i + 8 <= word.size(); i += 8) {
    std::uint64_t eight;
    std::memcpy(&eight, word.data() + i, 8);
    if (eight & 0x8080808080808080ULL) break;
    for (int k = 0; k < 8; ++k) {
      const ByteBits& b = kByteBits[(eight >> (8 * k)) & 0x7F];
      low |= b.low;
      high |= b.high;
    }
  }
  for (; i < word.size(); ++i) {
    const ByteBits& b = kByteBits[static_cast<unsigned char>(word[i])];
    low |= b.low;
    high |= b.high;
    leads += b.lead;
    strayBytes |= b.stray;
  }
  const std::size_t stray = strayBytes != 0 ? 1 : 0;
  if (BitCount(low) + BitCount(high) + leads + stray < kMinPassingWord) return false;
  // The UUID expression is anchored at both ends, so only a 36-byte word can match it.
  if (word.size() == 36 && re2::RE2::FullMatch(base::ToLower(word), UUIDWord())) return false;
  if (word.starts_with("http://") || word.starts_with("https://") || word.starts_with("ftp://")) return false;
  counts.Count(word);
  return counts.Distinct() >= kMinPassingWord && counts.Entropy() > kEntropyThreshold;
}

// Eight bytes, all ASCII and none a space.
bool IsAsciiWithoutSpace(std::uint64_t eight) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  const std::uint64_t spaces = eight ^ (kOnes * ' ');  // a zero byte where a space was
  return (eight & kHigh) == 0 && ((spaces - kOnes) & ~spaces & kHigh) == 0;
}

// The length of the white space that starts at i and stays unescaped in the JSON form; 0 when
// none starts there. Line feeds, tabs and the other controls, U+2028 and U+2029 are escaped.
std::size_t JsonSpaceAt(std::string_view s, std::size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c == ' ') return 1;
  if (kByteClass[c] != kSpaceLead) return 0;
  auto d = base::utf8::DecodeRune(s, i);
  if (d.rune == 0x2028 || d.rune == 0x2029 || !base::utf8::IsSpace(d.rune)) return 0;
  return d.size;
}

// True when byte i is part of such white space.
bool InJsonSpace(std::string_view s, std::size_t i) {
  switch (kByteClass[static_cast<unsigned char>(s[i])]) {
    case kWordByte:
      return false;
    case kAsciiSpace:
    case kSpaceLead:
      return JsonSpaceAt(s, i) != 0;
    case kContinuation:
      for (std::size_t k = 1; k <= 3 && k <= i; ++k) {
        const auto cls = kByteClass[static_cast<unsigned char>(s[i - k])];
        if (cls == kSpaceLead) return JsonSpaceAt(s, i - k) > k;
        if (cls != kContinuation) return false;
      }
      return false;
  }
  return false;
}

// The next byte at or after i, before to, that the JSON writer escapes: a control, '"', '\\',
// '<', '>', '&', a byte that starts no valid UTF-8 sequence, U+2028 or U+2029. i is at a
// character's start; to when there is none.
std::size_t NextEscaped(std::string_view s, std::size_t i, std::size_t to) {
  while (i < to) {
#if defined(__SSE2__)
    // Sixteen bytes at a time while all are printable ASCII that needs no escape.
    const __m128i bias = _mm_set1_epi8(static_cast<char>(0x80));
    const __m128i controlsBelow = _mm_set1_epi8(static_cast<char>(0x20 ^ 0x80));
    while (to - i >= 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
      __m128i hit = _mm_cmplt_epi8(_mm_xor_si128(v, bias), controlsBelow);
      hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, _mm_set1_epi8('"')));
      hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, _mm_set1_epi8('\\')));
      hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, _mm_set1_epi8('<')));
      hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, _mm_set1_epi8('>')));
      hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, _mm_set1_epi8('&')));
      const int mask = _mm_movemask_epi8(_mm_or_si128(hit, v));  // v's sign bits: bytes from 0x80
      if (mask != 0) {
        i += static_cast<std::size_t>(std::countr_zero(static_cast<unsigned>(mask)));
        break;
      }
      i += 16;
    }
    if (i >= to) return to;
#endif
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c < 0x20 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&') return i;
      ++i;
      continue;
    }
    auto d = base::utf8::DecodeRune(s, i);
    if ((d.rune == base::utf8::kRuneError && d.size == 1) || d.rune == 0x2028 || d.rune == 0x2029) return i;
    i += d.size;
  }
  return to;
}

}  // namespace

double ShannonEntropy(std::string_view text) {
  CharCounts counts;
  counts.Count(text);
  return counts.Entropy();
}

namespace detail {

bool probeHighEntropyWord(std::string_view text) {
  // Only words of kMinPassingWord bytes or more can qualify, so the search looks for those alone:
  // it probes the byte kMinPassingWord - 1 past a position known to start a word or a space, and
  // reads back from there only until it meets a space. On ordinary text that reads a fraction of
  // the bytes, and no byte is read back twice.
  constexpr std::size_t reach = std::max(kMinEntropyWord, kMinPassingWord) - 1;
  const SpaceMap spaces(text);
  CharCounts counts;
  const std::size_t n = text.size();
  std::size_t s = 0;          // the start of a word or a position inside white space
  std::size_t knownWord = 0;  // bytes in [s, knownWord) are known to be word bytes
  while (n - s > reach) {
    std::size_t j = s + reach;
    if (spaces.InSpace(j)) {
      // Every word that starts in [s, j] ends by j: too short.
      s = j + 1;
      knownWord = s;
      continue;
    }
    std::size_t q = j;  // the last space before j, if any, at or after s
    bool found = false;
    for (std::size_t k = j; k > std::max(s, knownWord); --k) {
      if (spaces.InSpace(k - 1)) {
        q = k - 1;
        found = true;
        break;
      }
    }
    if (found) {
      s = q + 1;
      knownWord = j + 1;
      continue;
    }
    // [s, j] holds no space, and s starts a word (it is no space, and a space ends every word
    // before it): the word runs on to the next space.
    std::size_t end = j + 1;
    while (end < n && spaces.StartsAt(end) == 0) ++end;
    if (Qualifies(text.substr(s, end - s), counts)) return true;
    s = end;
    knownWord = s;
  }
  return false;
}

JsonWordEdges jsonWordEdges(std::string_view s) {
  JsonWordEdges e;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (std::size_t n = JsonSpaceAt(s, i)) {
      e.hasSpace = true;
      e.firstEnd = i + n;
      break;
    }
  }
  if (!e.hasSpace) return e;
  for (std::size_t i = s.size(); i-- > 0;) {
    if (JsonSpaceAt(s, i) != 0) {
      e.lastStart = i;
      break;
    }
  }
  return e;
}

static bool EscapedWordQualifies(std::string_view s, std::size_t from, std::size_t to, CharCounts& counts,
                                 std::string& escaped) {
  std::size_t i = from;
  while (i < to) {
    const std::size_t p = NextEscaped(s, i, to);
    if (p >= to) break;
    // The word around p: back to the white space before it (never before i, where the previous
    // word ended), then on to the white space after it, noting as it goes the length and a bound
    // on the distinct characters of its escaped form, so that most words are never escaped.
    std::size_t begin = p;
    while (begin > i) {
      const auto c = static_cast<unsigned char>(s[begin - 1]);
      if (c == ' ' || (c >= 0x80 && InJsonSpace(s, begin - 1))) break;
      --begin;
    }
    std::uint64_t bits0 = 0;
    std::uint64_t bits1 = 0;
    std::size_t length = 0;
    std::size_t leads = 0;
    std::size_t end = begin;
    while (end < to) {
      // Eight ASCII bytes without a space at a time, as most words are.
      if (to - end >= 8) {
        std::uint64_t eight;
        std::memcpy(&eight, s.data() + end, 8);
        if (IsAsciiWithoutSpace(eight)) {
          for (int k = 0; k < 8; ++k) {
            const EscapedAscii& e = kEscapedAscii[(eight >> (8 * k)) & 0x7F];
            bits0 |= e.bits[0];
            bits1 |= e.bits[1];
            length += e.length;
          }
          end += 8;
          continue;
        }
      }
      const auto c = static_cast<unsigned char>(s[end]);
      if (c < 0x80) {
        if (c == ' ') break;
        const EscapedAscii& e = kEscapedAscii[c];
        bits0 |= e.bits[0];
        bits1 |= e.bits[1];
        length += e.length;
        ++end;
        continue;
      }
      if (kByteClass[c] == kSpaceLead && JsonSpaceAt(s, end) != 0) break;
      const auto d = base::utf8::DecodeRune(s, end);
      end += d.size;
      if ((d.rune == base::utf8::kRuneError && d.size == 1) || d.rune == 0x2028 || d.rune == 0x2029) {
        // "\ufffd", "\u2028" or "\u2029": at most these characters.
        for (unsigned char e : std::string_view("\\ufd2089")) (e < 64 ? bits0 : bits1) |= std::uint64_t{1} << (e & 63);
        length += 6;
      } else {
        ++leads;
        length += d.size;
      }
    }
    if (length >= kMinPassingWord && BitCount(bits0) + BitCount(bits1) + leads >= kMinPassingWord) {
      escaped.clear();
      base::json::AppendQuoted(escaped, s.substr(begin, end - begin));
      if (Qualifies(std::string_view(escaped.data() + 1, escaped.size() - 2), counts)) return true;
    }
    i = end;
  }
  return false;
}

bool hasHighEntropyWord(std::string_view text) {
  // A word that can qualify has kMinPassingWord bytes or more, so only runs that long between
  // ASCII white space are read word by word; they end at white space, so their words are the
  // text's words there. A run without a byte from 0x80 holds no other white space: it is one word.
  CharCounts counts;  // reused from run to run
  return AnyCandidateRun<RunForm::Plain>(text, [&](std::size_t begin, std::size_t end, std::size_t high) {
    if (end - begin < kMinPassingWord) return false;
    if (high == 0) return Qualifies(text.substr(begin, end - begin), counts);
    return probeHighEntropyWord(text.substr(begin, end - begin));
  });
}

bool hasHighEntropyEscapedWord(std::string_view s, std::size_t from, std::size_t to) {
  // Only runs between spaces that hold a byte the writer may escape, and whose escaped form can
  // reach kMinPassingWord bytes, are read word by word.
  const std::string_view part = s.substr(0, to);
  CharCounts counts;    // reused from run to run
  std::string escaped;  // likewise
  return AnyCandidateRun<RunForm::Json>(part.substr(from), [&](std::size_t begin, std::size_t end, std::size_t added) {
    return added != 0 && end - begin + added >= kMinPassingWord &&
           EscapedWordQualifies(part, from + begin, from + end, counts, escaped);
  });
}

}  // namespace detail

}  // namespace corvd::scanner
