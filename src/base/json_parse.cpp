// Parsing of outside JSON: bounded in size and nesting, errors as values, invalid
// UTF-8 in strings tolerated (each bad byte becomes U+FFFD).
#include <fmt/format.h>

#include <exception>

#include "base/json.hpp"
#include "base/utf8.hpp"

namespace corvd::base::json {

namespace {

// Walks the whole tree and repairs strings in place. ParseText calls it only when the raw text
// held invalid UTF-8, so ordinary input does not pay for the walk.
void SanitizeStrings(boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::string: {
      auto& s = v.get_string();
      std::string_view sv(s.data(), s.size());
      if (!utf8::Valid(sv)) s = utf8::Sanitize(sv);
      break;
    }
    case boost::json::kind::array:
      for (auto& e : v.get_array()) SanitizeStrings(e);
      break;
    case boost::json::kind::object: {
      auto& o = v.get_object();
      bool badKey = false;
      for (auto& kv : o) {
        // Values are repaired before any rebuild, so the loop below moves finished values.
        SanitizeStrings(kv.value());
        if (!utf8::Valid(kv.key())) badKey = true;
      }
      if (badKey) {
        // Keys cannot change in place; rebuild in the same order.
        boost::json::object fixed(o.storage());
        fixed.reserve(o.size());
        // Keys that become equal once repaired collapse into one member, which holds the last
        // value at the place of the first.
        for (auto& kv : o) fixed[utf8::Sanitize(kv.key())] = std::move(kv.value());
        // Both objects use the same storage, so this takes over the memory of fixed rather than
        // copying its elements.
        o = std::move(fixed);
      }
      break;
    }
    default:
      break;
  }
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of a "\uXXXX" escape at text[i], or -1.
int EscapeAt(std::string_view text, std::size_t i) {
  // Also returns -1 when fewer than six characters remain, so callers may probe any index, even
  // one past the end.
  if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return -1;
  int v = 0;
  for (std::size_t k = i + 2; k < i + 6; ++k) {
    int h = HexValue(text[k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

bool IsHigh(int u) {
  return u >= 0xD800 && u <= 0xDBFF;
}
bool IsLow(int u) {
  return u >= 0xDC00 && u <= 0xDFFF;
}

Result<boost::json::value> ParseText(std::string_view text, ParseLimits limits, bool firstOnly) {
  // Checked before anything is copied or parsed, so oversized input costs no more than this
  // comparison.
  if (text.size() > limits.maxBytes) {
    return FailKind(ErrorKind::InvalidArgument, "json: input of {} bytes exceeds the limit of {} bytes", text.size(),
                    limits.maxBytes);
  }
  // The parser refuses unpaired surrogates; they are rare, so only such texts are copied.
  std::optional<std::string> fixed = ReplaceLoneSurrogates(text);
  // text now views fixed, which therefore has to live until the end of the function. The
  // replacement keeps the length, so used is also an offset into the caller's text.
  if (fixed) text = *fixed;
  try {
    boost::json::parse_options opts;
    opts.max_depth = limits.maxDepth;
    opts.allow_invalid_utf8 = true;
    boost::system::error_code ec;
    std::size_t used = 0;
    boost::json::value v;
    if (firstOnly) {
      // The stream parser can stop after one complete value and leave the rest unread; the plain
      // parser in the other branch reports trailing text as an error.
      boost::json::stream_parser p(boost::json::storage_ptr(), opts);
      used = p.write_some(text.data(), text.size(), ec);
      // A top-level number has no closing character, so after "12" the parser still waits for more
      // digits. finish tells it the input is over, and reports a value that was cut short as
      // incomplete.
      if (!ec && !p.done()) p.finish(ec);
      if (!ec) v = p.release();
    } else {
      boost::json::parser p(boost::json::storage_ptr(), opts);
      used = p.write(text.data(), text.size(), ec);
      if (!ec) v = p.release();
    }
    if (ec) {
      if (ec == boost::json::error::incomplete) {
        return FailKind(ErrorKind::InvalidArgument, "json: unexpected end of JSON input");
      }
      if (ec == boost::json::error::too_deep) {
        return FailKind(ErrorKind::InvalidArgument, "json: nesting exceeds the maximum depth of {} at offset {}",
                        limits.maxDepth, used);
      }
      return FailKind(ErrorKind::InvalidArgument, "json: {} at offset {}", ec.message(), used);
    }
    // Escapes decode to valid UTF-8, so bad bytes in strings can only come from bad bytes in the
    // text; if that is valid, the tree needs no repair.
    if (!utf8::Valid(text)) SanitizeStrings(v);
    return v;
  } catch (const std::exception& e) {
    // Failures that surface as exceptions, such as running out of memory while parsing, become
    // ordinary error values here.
    return FailKind(ErrorKind::InvalidArgument, "json: {}", e.what());
  } catch (...) {
    return FailKind(ErrorKind::InvalidArgument, "json: parse failed");
  }
}

}  // namespace

std::optional<std::string> ReplaceLoneSurrogates(std::string_view text) {
  // Fast path: no escape of a surrogate at all.
  bool any = false;
  for (std::size_t i = text.find("\\u"); i != std::string_view::npos; i = text.find("\\u", i + 1)) {
    if (i + 2 < text.size() && (text[i + 2] == 'd' || text[i + 2] == 'D')) {
      any = true;
      break;
    }
  }
  if (!any) return std::nullopt;

  std::optional<std::string> out;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (!inString) {
      if (c == '"') inString = true;
      continue;
    }
    if (c == '"') {
      inString = false;
      continue;
    }
    if (c != '\\') continue;
    int u = EscapeAt(text, i);
    if (u < 0) {
      ++i;  // a two-character escape (or a bad one, which the parser reports)
      continue;
    }
    if (IsHigh(u) && IsLow(EscapeAt(text, i + 6))) {
      i += 11;  // a whole pair
      continue;
    }
    if (IsHigh(u) || IsLow(u)) {
      // The copy is made at the first hit only. The scan goes on reading text, and since each
      // replacement is six characters for six, its indexes also fit out.
      if (!out) out.emplace(text);
      out->replace(i, 6, "\\ufffd");
    }
    i += 5;
  }
  return out;
}

namespace {

// The index after the closing quote of the JSON string that starts at text[i], or npos.
std::size_t StringEnd(std::string_view text, std::size_t i) {
  for (std::size_t k = i + 1; k < text.size(); ++k) {
    if (text[k] == '\\') {
      ++k;
    } else if (text[k] == '"') {
      return k + 1;
    }
  }
  return std::string_view::npos;
}

std::size_t SkipSpace(std::string_view text, std::size_t k) {
  while (k < text.size() && (text[k] == ' ' || text[k] == '\t' || text[k] == '\r' || text[k] == '\n')) ++k;
  return k;
}

bool IsNumberChar(char c) {
  return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

}  // namespace

// Tracks the bracket depth and jumps over whole strings, so brackets inside them do not count.
// With key "id", the text {"params":{"id":1},"id":7 gives 7: the inner member sits at depth 2 and
// is passed over, and the missing closing brace does not matter.
std::optional<boost::json::value> RecoverTopLevelMember(std::string_view text, std::string_view key) {
  int depth = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '{' || c == '[') {
      ++depth;
      continue;
    }
    if (c == '}' || c == ']') {
      --depth;
      continue;
    }
    if (c != '"') continue;
    std::size_t end = StringEnd(text, i);
    if (end == std::string_view::npos) return std::nullopt;
    std::size_t colon = SkipSpace(text, end);
    if (depth == 1 && colon < text.size() && text[colon] == ':') {
      auto name = Parse(text.substr(i, end - i));
      if (name && name->is_string() && name->get_string() == key) {
        std::size_t start = SkipSpace(text, colon + 1);
        std::size_t stop = start;
        if (start < text.size() && text[start] == '"') {
          stop = StringEnd(text, start);
        } else {
          while (stop < text.size() && IsNumberChar(text[stop])) ++stop;
        }
        // An unfinished string gives npos; an empty range means the value is neither string nor
        // number, for example true, null or an object.
        if (stop == std::string_view::npos || stop == start) return std::nullopt;
        // The character scan is loose and would accept "1-2", so Parse decides whether the range
        // really is a number.
        auto v = Parse(text.substr(start, stop - start));
        if (!v || !(v->is_string() || v->is_number())) return std::nullopt;
        return std::move(*v);
      }
    }
    // The loop's increment then lands just past the closing quote.
    i = end - 1;
  }
  return std::nullopt;
}

Result<boost::json::value> Parse(std::string_view text, ParseLimits limits) {
  return ParseText(text, limits, false);
}

Result<boost::json::value> ParseFirst(std::string_view text, ParseLimits limits) {
  return ParseText(text, limits, true);
}

}  // namespace corvd::base::json
