// Shannon entropy and the high-entropy word check.
#include <cmath>
#include <unordered_map>

#include "base/strings.hpp"
#include "base/utf8.hpp"
#include "scanner/scanner.hpp"

namespace corvd::scanner {
namespace {

constexpr std::size_t kMinEntropyWord = 20;
constexpr double kEntropyThreshold = 4.5;

// Unicode white space, as word splitting elsewhere in the system reads it.
bool IsSpaceRune(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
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

}  // namespace

double ShannonEntropy(std::string_view text) {
  if (text.empty()) return 0;
  std::unordered_map<char32_t, std::size_t> counts;
  std::size_t total = 0;
  for (std::size_t i = 0; i < text.size();) {
    auto d = base::utf8::DecodeRune(text, i);
    ++counts[d.rune];
    ++total;
    i += d.size;
  }
  double h = 0;
  for (const auto& [r, n] : counts) {
    double p = static_cast<double>(n) / static_cast<double>(total);
    h -= p * std::log2(p);
  }
  return h;
}

namespace detail {

bool hasHighEntropyWord(std::string_view text) {
  // The white-space character at i and its length; 0 when the character there is no space.
  auto spaceAt = [&](std::size_t i) -> std::size_t {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) return (c == ' ' || (c >= '\t' && c <= '\r')) ? 1 : 0;
    auto d = base::utf8::DecodeRune(text, i);
    return IsSpaceRune(d.rune) ? d.size : 0;
  };
  std::size_t i = 0;
  while (i < text.size()) {
    // Skip a run of white space, then take the word up to the next one.
    if (std::size_t n = spaceAt(i)) {
      i += n;
      continue;
    }
    std::size_t start = i;
    while (i < text.size() && spaceAt(i) == 0) ++i;
    std::string_view word = text.substr(start, i - start);
    if (word.size() < kMinEntropyWord) continue;
    // The UUID expression is anchored at both ends, so only a 36-byte word can match it.
    if (word.size() == 36 && Search(UUIDWord(), base::ToLower(word))) continue;
    if (base::HasPrefix(word, "http://") || base::HasPrefix(word, "https://") || base::HasPrefix(word, "ftp://"))
      continue;
    if (ShannonEntropy(word) > kEntropyThreshold) return true;
  }
  return false;
}

}  // namespace detail

}  // namespace corvd::scanner
