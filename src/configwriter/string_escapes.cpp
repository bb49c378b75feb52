/*
 * Records which characters of a JSON text's string values were written as escapes, and applies
 * that record to a later rendering of the value. EscapesOf and WithEscapes both find the strings
 * through StringValues, so line k of the record belongs to the k-th string value. Within a string,
 * characters are counted as decoded code points; EscapesOfLiteral and Encode must count alike, or
 * escapes land on the wrong characters.
 */
#include "configwriter/string_escapes.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <vector>

#include "base/json.hpp"
#include "base/strings.hpp"
#include "base/utf8.hpp"
#include "configwriter/json_text.hpp"
#include "discovery/client_json.hpp"

namespace corvd::configwriter {
namespace {

// Each string value of the text: where its literal lies (quotes included).
std::vector<std::pair<std::size_t, std::size_t>> StringValues(std::string_view text) {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  auto blanked = discovery::BlankComments(text, true);
  // The positions are found in the blanked copy but used to cut the original text, so they hold
  // only while both have the same length.
  if (!blanked || blanked->size() != text.size()) return out;
  const std::string& b = *blanked;
  for (std::size_t i = 0; i < b.size();) {
    if (b[i] != '"') {
      ++i;
      continue;
    }
    const std::size_t end = SkipValue(b, i);
    const std::size_t next = SkipSpace(b, end);
    // A string followed by a colon is a key and is passed over. Because comments are blanked, one
    // standing between key and colon does not hide the colon.
    if (next >= b.size() || b[next] != ':') out.emplace_back(i, end);
    i = end;
  }
  return out;
}

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A "\uXXXX" at s[j]: its unit, and whether its digits are upper case; -1 when not one.
long Unit(std::string_view s, std::size_t j, bool& upper) {
  if (j + 6 > s.size() || s[j] != '\\' || s[j + 1] != 'u') return -1;
  long u = 0;
  for (std::size_t k = j + 2; k < j + 6; ++k) {
    const int h = Hex(s[k]);
    if (h < 0) return -1;
    if (std::isupper(static_cast<unsigned char>(s[k]))) upper = true;
    u = u * 16 + h;
  }
  return u;
}

// "3l 7U 9s": the escaped characters of one string literal, by index.
std::string EscapesOfLiteral(std::string_view lit) {
  std::vector<std::string> parts;
  std::size_t index = 0;
  for (std::size_t j = 1; j + 1 < lit.size(); ++index) {
    if (lit[j] != '\\') {
      j += std::max<std::size_t>(1, base::utf8::DecodeRune(lit, j).size);
      continue;
    }
    const char c = j + 1 < lit.size() ? lit[j + 1] : '\0';
    if (c == 'u') {
      bool upper = false;
      const long u = Unit(lit, j, upper);
      std::size_t len = 6;
      // A high surrogate followed by a low one is a single character, so its 12 bytes advance the
      // index by one, matching the decoded string that Encode walks.
      if (u >= 0xD800 && u < 0xDC00) {
        const long low = Unit(lit, j + 6, upper);
        if (low >= 0xDC00 && low < 0xE000) len = 12;
      }
      parts.push_back(fmt::format("{}{}", index, upper ? 'U' : 'l'));
      j += len;
    } else {
      // Other short escapes such as \n are not recorded, since Encode writes them unasked; they
      // still take up one index.
      if (c == '/') parts.push_back(fmt::format("{}s", index));
      j += 2;
    }
  }
  return base::Join(parts, " ");
}

void AppendUnit(std::string& out, unsigned u, bool upper) {
  out += upper ? fmt::format("\\u{:04X}", u) : fmt::format("\\u{:04x}", u);
}

// s written as a literal with the escapes of forms at their characters, and the escapes JSON
// requires elsewhere.
std::string Encode(std::string_view s, const std::map<std::size_t, char>& forms) {
  static constexpr std::pair<char32_t, std::string_view> kShort[] = {
      {'"', "\\\""}, {'\\', "\\\\"}, {'\n', "\\n"}, {'\r', "\\r"}, {'\t', "\\t"}, {'\b', "\\b"}, {'\f', "\\f"}};
  std::string out = "\"";
  std::size_t index = 0;
  for (std::size_t i = 0; i < s.size(); ++index) {
    const auto d = base::utf8::DecodeRune(s, i);
    // At least one byte is consumed even where decoding fails, so the loop ends on malformed UTF-8
    // too.
    const std::size_t size = std::max<std::size_t>(1, d.size);
    char32_t r = d.rune;
    const bool bad = r == base::utf8::kRuneError && size == 1;
    if (bad) r = base::utf8::kRuneError;
    auto f = forms.find(index);
    if (f != forms.end() && f->second == 's' && r == '/') {
      out += "\\/";
    } else if (f != forms.end() && (f->second == 'l' || f->second == 'U')) {
      const bool upper = f->second == 'U';
      if (r > 0xFFFF) {
        const char32_t v = r - 0x10000;
        AppendUnit(out, 0xD800 + (v >> 10), upper);
        AppendUnit(out, 0xDC00 + (v & 0x3FF), upper);
      } else {
        AppendUnit(out, static_cast<unsigned>(r), upper);
      }
    } else if (auto sh =
                   std::find_if(std::begin(kShort), std::end(kShort), [r](const auto& e) { return e.first == r; });
               sh != std::end(kShort)) {
      out += sh->second;
    } else if (r < 0x20) {
      AppendUnit(out, static_cast<unsigned>(r), false);
    } else if (bad) {
      base::utf8::AppendRune(out, base::utf8::kRuneError);
    } else {
      out.append(s.substr(i, size));
    }
    i += size;
  }
  return out + "\"";
}

std::map<std::size_t, char> Forms(std::string_view line) {
  std::map<std::size_t, char> out;
  // The last character of a part is the form and the rest the index: "12U" is character 12, upper
  // case. A part with a non-digit in its index is skipped.
  for (const auto& part : base::Split(std::string(line), " ")) {
    if (part.size() < 2) continue;
    std::size_t index = 0;
    bool ok = true;
    for (std::size_t k = 0; k + 1 < part.size(); ++k) {
      if (!std::isdigit(static_cast<unsigned char>(part[k]))) ok = false;
      index = index * 10 + static_cast<std::size_t>(part[k] - '0');
    }
    if (ok) out[index] = part.back();
  }
  return out;
}

}  // namespace

std::string EscapesOf(std::string_view text) {
  std::vector<std::string> lines;
  // A string without escapes still adds an empty line, because WithEscapes pairs lines and strings
  // by position.
  for (const auto& [begin, end] : StringValues(text))
    lines.push_back(EscapesOfLiteral(text.substr(begin, end - begin)));
  // Nothing escaped anywhere: nothing to keep.
  if (std::all_of(lines.begin(), lines.end(), [](const std::string& l) { return l.empty(); })) return "";
  return base::Join(lines, "\n");
}

std::string WithEscapes(std::string_view text, std::string_view escapes) {
  if (escapes.empty()) return std::string(text);
  const auto lines = base::Split(std::string(escapes), "\n");
  const auto values = StringValues(text);
  // With a different number of strings the pairing by position means nothing, so the text is
  // returned unchanged.
  if (values.size() != lines.size()) return std::string(text);
  std::string out;
  std::size_t at = 0;
  for (std::size_t k = 0; k < values.size(); ++k) {
    const auto [begin, end] = values[k];
    // What lies between two string values (keys, punctuation, white space) is copied as it stands.
    out.append(text.substr(at, begin - at));
    at = end;
    const std::string_view lit = text.substr(begin, end - begin);
    auto decoded = base::json::Parse(lit);
    // Strings with no recorded escapes keep the literal they came with instead of being encoded
    // again.
    if (lines[k].empty() || !decoded || !decoded->is_string()) {
      out.append(lit);
      continue;
    }
    out += Encode(std::string_view(decoded->get_string()), Forms(lines[k]));
  }
  out.append(text.substr(at));
  return out;
}

}  // namespace corvd::configwriter
