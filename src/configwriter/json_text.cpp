/*
 * Locates the parts of a JSON object or array by position, so that a caller can cut or insert one
 * member and leave the other bytes alone. ScanContainer walks a single level: SkipJSONString
 * bounds the keys, SkipValue steps over each value whole, and the collected spans then answer
 * ClosingBegin and Find. The remaining functions look at the unblanked text, where comments and
 * trailing commas still stand at the same offsets.
 */
#include "configwriter/json_text.hpp"

#include "base/json.hpp"
#include "discovery/client_json.hpp"

namespace corvd::configwriter {
namespace {

using discovery::IsJSONSpace;
using discovery::SkipJSONString;

}  // namespace

std::size_t ContainerSpan::ClosingBegin() const {
  if (members.empty()) return open + 1;
  const MemberSpan& last = members.back();
  return last.comma != std::string_view::npos ? last.comma + 1 : last.valueEnd;
}

const MemberSpan* ContainerSpan::Find(std::string_view key) const {
  // Searched from the back so that the last of duplicate keys wins: in `{"a":1,"a":2}` the span of
  // 2 is found. The pointer goes into members and ends with any change to that vector.
  for (auto it = members.rbegin(); it != members.rend(); ++it)
    if (it->key == key) return &*it;
  return nullptr;
}

std::size_t SkipSpace(std::string_view blanked, std::size_t pos) {
  while (pos < blanked.size() && IsJSONSpace(blanked[pos])) ++pos;
  return pos;
}

std::size_t SkipValue(std::string_view s, std::size_t pos) {
  if (pos >= s.size()) return pos;
  if (s[pos] == '"') return SkipJSONString(s, pos);
  if (s[pos] != '{' && s[pos] != '[') {
    // A position already on a delimiter comes back unchanged; ScanContainer takes such an empty
    // value as its sign to stop.
    while (pos < s.size() && !IsJSONSpace(s[pos]) && s[pos] != ',' && s[pos] != '}' && s[pos] != ']' && s[pos] != ':')
      ++pos;
    return pos;
  }
  // Brackets counted without recursion, so depth costs no stack.
  std::size_t depth = 0;
  while (pos < s.size()) {
    char c = s[pos];
    // Strings are stepped over whole, so the bracket inside `["]"]` is not counted.
    if (c == '"') {
      pos = SkipJSONString(s, pos);
      continue;
    }
    if (c == '{' || c == '[') ++depth;
    if (c == '}' || c == ']') {
      // The first character is an opening bracket, so depth is at least 1 here: `[[1],2]` counts
      // 1, 2, 1, 0.
      if (--depth == 0) return pos + 1;
    }
    ++pos;
  }
  return pos;
}

ContainerSpan ScanContainer(std::string_view s, std::size_t open) {
  ContainerSpan c;
  c.open = open;
  const bool object = s[open] == '{';
  const char closer = object ? '}' : ']';
  std::size_t pos = SkipSpace(s, open + 1);
  while (pos < s.size() && s[pos] != closer) {
    MemberSpan m;
    if (object) {
      m.keyBegin = pos;
      m.keyEnd = SkipJSONString(s, pos);
      if (auto k = base::json::Parse(s.substr(m.keyBegin, m.keyEnd - m.keyBegin)); k && k->is_string())
        m.key = std::string(k->get_string());
      pos = SkipSpace(s, m.keyEnd);
      if (pos < s.size() && s[pos] == ':') ++pos;
      pos = SkipSpace(s, pos);
    } else {
      m.keyBegin = m.keyEnd = pos;
    }
    m.valueBegin = pos;
    m.valueEnd = SkipValue(s, pos);
    pos = SkipSpace(s, m.valueEnd);
    if (pos < s.size() && s[pos] == ',') {
      m.comma = pos;
      pos = SkipSpace(s, pos + 1);
    }
    if (m.valueEnd == m.valueBegin) break;  // not valid JSON: stop rather than loop
    c.members.push_back(std::move(m));
  }
  // A trailing comma is blanked; the last comma found before the closer was one.
  c.close = pos < s.size() ? pos : s.size() - 1;
  return c;
}

std::size_t TrailingComma(std::string_view text, std::size_t from, std::size_t to) {
  for (std::size_t i = from; i < to; ++i) {
    if (text[i] == ',') return i;
    // Commas inside comments are passed over, but strings are not recognised, so the range must
    // hold no quoted text.
    if (text[i] == '/' && i + 1 < to && text[i + 1] == '/') {
      while (i < to && text[i] != '\n') ++i;
    } else if (text[i] == '/' && i + 1 < to && text[i + 1] == '*') {
      auto end = text.find("*/", i + 2);
      if (end == std::string_view::npos || end >= to) return std::string_view::npos;
      // Stops on the comment's final slash; the loop's own step then moves past it.
      i = end + 1;
    }
  }
  return std::string_view::npos;
}

std::string_view SpaceTail(std::string_view text, std::string_view blanked, std::size_t begin, std::size_t end) {
  std::size_t i = end;
  while (i > begin && text[i - 1] == blanked[i - 1] && IsJSONSpace(text[i - 1])) --i;
  return text.substr(i, end - i);
}

std::string LineIndent(std::string_view text, std::size_t pos) {
  // Starting one before pos keeps a newline at pos itself with the line it ends.
  std::size_t start = text.rfind('\n', pos == 0 ? 0 : pos - 1);
  start = start == std::string_view::npos ? 0 : start + 1;
  std::size_t end = start;
  while (end < text.size() && (text[end] == ' ' || text[end] == '\t')) ++end;
  return std::string(text.substr(start, end - start));
}

}  // namespace corvd::configwriter
