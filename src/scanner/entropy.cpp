// Shannon entropy and the high-entropy word check.
#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "base/strings.hpp"
#include "base/utf8.hpp"
#include "scanner/expression.hpp"
#include "scanner/scanner.hpp"

namespace corvd::scanner {
namespace {

constexpr std::size_t kMinEntropyWord = 20;
constexpr double kEntropyThreshold = 4.5;
// Entropy is at most log2 of the number of distinct characters, and log2(22) < 4.5: a word needs
// 23 distinct characters, so at least 23 bytes, to pass the threshold. Other words are skipped
// without computing it; what is found stays the same.
constexpr std::size_t kMinPassingWord = 23;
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

bool Qualifies(std::string_view word, CharCounts& counts) {
  // The UUID expression is anchored at both ends, so only a 36-byte word can match it.
  if (word.size() == 36 && re2::RE2::FullMatch(base::ToLower(word), UUIDWord())) return false;
  if (base::HasPrefix(word, "http://") || base::HasPrefix(word, "https://") || base::HasPrefix(word, "ftp://"))
    return false;
  // Fewer than kMinPassingWord distinct characters cannot pass (see there). A bound on the
  // distinct characters comes cheaper than counting them: the ASCII ones from a bit set; every
  // other character starts with a byte from 0xC0 up, except U+FFFD for a stray byte 0x80..0xBF.
  std::uint64_t bits[2] = {0, 0};
  std::size_t leads = 0;
  std::size_t stray = 0;
  for (char ch : word) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x80) {
      bits[c >> 6] |= std::uint64_t{1} << (c & 63);
    } else if (c >= 0xC0) {
      ++leads;
    } else {
      stray = 1;
    }
  }
  const auto ascii =
      static_cast<std::size_t>(std::popcount(bits[0])) + static_cast<std::size_t>(std::popcount(bits[1]));
  if (ascii + leads + stray < kMinPassingWord) return false;
  counts.Count(word);
  return counts.Distinct() >= kMinPassingWord && counts.Entropy() > kEntropyThreshold;
}

}  // namespace

double ShannonEntropy(std::string_view text) {
  CharCounts counts;
  counts.Count(text);
  return counts.Entropy();
}

namespace detail {

bool hasHighEntropyWord(std::string_view text) {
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

}  // namespace detail

}  // namespace corvd::scanner
