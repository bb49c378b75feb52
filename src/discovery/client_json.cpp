/*
 * Makes lenient client JSON strict by overwriting characters in a copy, then parses it. The
 * blanking takes two passes, comments before commas, and both step over string literals with the
 * same helper, so text inside quotes is left alone. Strict files skip the blanking and go straight
 * to the parser, under the same size and depth limits.
 */
#include "discovery/client_json.hpp"

#include "base/json.hpp"

namespace corvd::discovery {
namespace {

// Client files can be large (some clients keep their whole history beside the servers).
constexpr base::json::ParseLimits kClientFileLimits{.maxBytes = 256u << 20, .maxDepth = 10000};

}  // namespace

bool IsJSONSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// A backslash skips the character after it, so the \" in "a\"b" does not end the literal. An
// unclosed literal ends at s.size(), even when a final backslash carries i past it.
std::size_t SkipJSONString(std::string_view s, std::size_t pos) {
  std::size_t i = pos + 1;
  while (i < s.size() && s[i] != '"') i += s[i] == '\\' ? 2 : 1;
  return i < s.size() ? i + 1 : s.size();
}

base::Result<std::string> BlankComments(std::string_view text, bool commentsAllowed) {
  std::string out(text);
  if (!commentsAllowed) return out;
  std::size_t i = 0;
  if (out.starts_with("\xEF\xBB\xBF")) {
    out.replace(0, 3, "   ");
    i = 3;
  }
  // Comments first: a "//" or "/*" inside a string is text.
  while (i < out.size()) {
    const char c = out[i];
    if (c == '"') {
      i = SkipJSONString(out, i);
    } else if (c == '/' && i + 1 < out.size() && out[i + 1] == '/') {
      while (i < out.size() && out[i] != '\n' && out[i] != '\r') out[i++] = ' ';
    } else if (c == '/' && i + 1 < out.size() && out[i + 1] == '*') {
      const std::size_t end = out.find("*/", i + 2);
      if (end == std::string::npos) return base::Fail("json: a comment does not end");
      for (std::size_t k = i; k < end + 2; ++k)
        if (out[k] != '\n' && out[k] != '\r') out[k] = ' ';
      i = end + 2;
    } else {
      ++i;
    }
  }
  // Then every comma that only space separates from a closing bracket.
  for (i = 0; i < out.size();) {
    if (out[i] == '"') {
      i = SkipJSONString(out, i);
      continue;
    }
    if (out[i] == ',') {
      std::size_t next = i + 1;
      while (next < out.size() && IsJSONSpace(out[next])) ++next;
      if (next < out.size() && (out[next] == '}' || out[next] == ']')) out[i] = ' ';
    }
    ++i;
  }
  return out;
}

base::Result<boost::json::value> ParseClientJSON(std::string_view content, bool commentsAllowed) {
  if (!commentsAllowed) return base::json::Parse(content, kClientFileLimits);
  auto blanked = BlankComments(content, true);
  if (!blanked) return std::unexpected(blanked.error());
  return base::json::Parse(*blanked, kClientFileLimits);
}

}  // namespace corvd::discovery
