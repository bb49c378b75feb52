/*
 * Extracts a port number from text, taken either from a file in the home folder or from a line of
 * output. Both routes end in the same strict parser, so they accept the same number format, and
 * each failure gives an empty result without a reason.
 */
#include "desktop/port.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/utf8.hpp"

namespace corvd::desktop {
namespace {

std::string_view TrimUnicodeSpace(std::string_view s) {
  // Starting at the size marks "no visible character yet"; last is one past the final one. For "
  // 80 " they become 1 and 3, which yields "80".
  size_t first = s.size(), last = 0;
  for (size_t i = 0; i < s.size();) {
    auto d = base::utf8::DecodeRune(s, i);
    if (d.size == 0) break;
    if (!base::utf8::IsSpace(d.rune)) {
      if (first == s.size()) first = i;
      last = i + d.size;
    }
    i += d.size;
  }
  if (first == s.size()) return {};
  return s.substr(first, last - first);
}

std::optional<std::string> Home() {
  for (const char* var : {"HOME", "USERPROFILE"}) {
    const char* v = std::getenv(var);
    // A value that is not valid UTF-8 is skipped and the next variable tried.
    if (v && base::utf8::Valid(v)) return std::string(v);
  }
  return std::nullopt;
}

}  // namespace

std::optional<uint16_t> ParsePortText(std::string_view text) {
  text = TrimUnicodeSpace(text);
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint32_t>(c - '0');
    // Checking after each digit keeps the value at 655359 or less, so long input cannot overflow.
    if (value > 65535) return std::nullopt;
  }
  return static_cast<uint16_t>(value);
}

std::optional<uint16_t> ReadPortFile() {
  auto home = Home();
  if (!home) return std::nullopt;
  std::ifstream in(*home + "/.corvd/corvd.port", std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  std::string text = ss.str();
  if (!base::utf8::Valid(text)) return std::nullopt;
  return ParsePortText(text);
}

std::optional<uint16_t> ParsePort(std::string_view line) {
  constexpr std::string_view kMarker = "localhost:";
  auto at = line.find(kMarker);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = line.substr(at + kMarker.size());
  if (auto next = rest.find(kMarker); next != std::string_view::npos) rest = rest.substr(0, next);
  if (auto slash = rest.find('/'); slash != std::string_view::npos) rest = rest.substr(0, slash);
  return ParsePortText(rest);
}

}  // namespace corvd::desktop
