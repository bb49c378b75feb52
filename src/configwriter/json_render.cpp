/*
 * Serialises Boost.JSON values as text that blends into an existing document, and derives the
 * style to use from that document. StyleOf samples indentation, separator, line ends, array layout
 * and escapes into a JsonStyle, which the other functions take as input. RenderValue writes a
 * value from scratch through the recursive Append, while RenderLike walks the old value and the
 * new one together, Like and LikeContainer calling each other per level and falling back to
 * RenderValue where the old layout gives no guide. Text and its blanked twin travel as a pair:
 * structure is found in the blanked one, bytes are copied from the other, so both must be sliced
 * with identical offsets. Nothing is kept between calls.
 */
#include "configwriter/json_render.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <initializer_list>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "base/utf8.hpp"
#include "configwriter/json_text.hpp"

namespace corvd::configwriter {
namespace {

// Nesting below which a template is still followed; deeper values are written plainly.
constexpr int kMaxTemplateDepth = 64;

// Empty objects and arrays do not count as plain either, so an array holding one is not inlined by
// st.inlineArrays.
bool IsPlain(const boost::json::value& v) {
  return !v.is_object() && !v.is_array();
}

void AppendEscape(std::string& out, char32_t r) {
  if (r > 0xFFFF) {
    r -= 0x10000;
    out += fmt::format("\\u{:04x}\\u{:04x}", 0xD800 + (r >> 10), 0xDC00 + (r & 0x3FF));
    return;
  }
  out += fmt::format("\\u{:04x}", static_cast<unsigned>(r));
}

// indent is the indentation of the line on which v starts, not of its members: members go one
// st.indent deeper and the closing bracket returns to indent. Nothing is written before the first
// character, as the caller has already placed it. oneLine holds for the whole subtree.
void Append(std::string& out, const boost::json::value& v, const JsonStyle& st, const std::string& indent,
            bool oneLine) {
  switch (v.kind()) {
    case boost::json::kind::null:
      out += "null";
      return;
    case boost::json::kind::bool_:
      out += v.get_bool() ? "true" : "false";
      return;
    case boost::json::kind::int64:
      out += std::to_string(v.get_int64());
      return;
    case boost::json::kind::uint64:
      out += std::to_string(v.get_uint64());
      return;
    case boost::json::kind::double_:
      out += base::json::FormatDouble(v.get_double());
      return;
    case boost::json::kind::string:
      AppendJsonString(out, v.get_string(), st);
      return;
    case boost::json::kind::object: {
      const auto& o = v.get_object();
      if (o.empty()) {
        out += "{}";
        return;
      }
      const std::string inner = indent + st.indent;
      out += '{';
      bool first = true;
      for (const auto& m : o) {
        if (!first) out += oneLine ? st.between : ",";
        if (!oneLine) out += st.newline + inner;
        first = false;
        AppendJsonString(out, m.key(), st);
        out += st.colon;
        Append(out, m.value(), st, inner, oneLine);
      }
      if (!oneLine) out += st.newline + indent;
      out += '}';
      return;
    }
    case boost::json::kind::array: {
      const auto& a = v.get_array();
      if (a.empty()) {
        out += "[]";
        return;
      }
      bool inline_ = oneLine;
      // A single nested container breaks the array over lines: with inlineArrays, [1, 2] stays on
      // one line but [1, [2]] does not, though the inner [2] then decides for itself and is
      // inlined.
      if (!inline_ && st.inlineArrays) {
        inline_ = true;
        for (const auto& e : a) inline_ = inline_ && IsPlain(e);
      }
      const std::string inner = indent + st.indent;
      out += '[';
      bool first = true;
      for (const auto& e : a) {
        if (!first) out += inline_ ? st.between : ",";
        if (!inline_) out += st.newline + inner;
        first = false;
        Append(out, e, st, inner, oneLine);
      }
      if (!inline_) out += st.newline + indent;
      out += ']';
      return;
    }
  }
}

// Spacing without comments or line breaks: what may be copied between a key and a value.
bool IsCleanSeparator(std::string_view text, std::string_view blanked) {
  // A comment makes the two slices differ, since it is blanked in only one of them. Requiring the
  // colon rejects slices that are no key separator at all.
  return text == blanked && text.find('\n') == std::string_view::npos && text.find(':') != std::string_view::npos;
}

std::string Like(const boost::json::value& v, std::string_view text, std::string_view blanked, const JsonStyle& st,
                 const std::string& indent, int depth);

// v (an object or array) in the layout of the old container of the same kind.
std::string LikeContainer(const boost::json::value& v, std::string_view text, std::string_view blanked,
                          const JsonStyle& st, const std::string& indent, int depth) {
  // Offsets in c count from the opening bracket, so text and blanked must both start there. The
  // output is assembled from old slices (lead, key, separator, closing space) with each value
  // rendered through Like, and new members are fitted in between.
  const bool object = v.is_object();
  const std::size_t count = object ? v.get_object().size() : v.get_array().size();
  if (count == 0) return object ? "{}" : "[]";
  const ContainerSpan c = ScanContainer(blanked, 0);
  // An empty old container has no member whose spacing could be copied, and the code below relies
  // on at least one member.
  if (c.members.empty()) return RenderValue(v, st, indent);

  const MemberSpan& last = c.members.back();
  const std::size_t trailing = TrailingComma(text, last.valueEnd, c.close);
  // The order to write: an object's members that the old one has keep its order, and each new
  // one goes just before the member it preceded in v (or last); an array's elements by place.
  std::vector<std::size_t> order;
  // Example: old keys b, a and new value {a, n, b, z}. n waits in pending until b claims it, and z
  // stays pending to the end, so the order written is n, b, a, z.
  if (object) {
    const auto& o = v.get_object();
    std::vector<std::vector<std::size_t>> before(count);
    std::vector<std::size_t> pending;
    for (std::size_t j = 0; j < count; ++j) {
      if (c.Find((o.begin() + j)->key()) == nullptr) {
        pending.push_back(j);
      } else {
        before[j] = std::move(pending);
        // A moved-from vector has an unspecified content, so it is cleared before it collects
        // again.
        pending.clear();
      }
    }
    for (const auto& m : c.members) {
      // When the old text repeats a key, only the member that Find returns is followed; otherwise
      // the same new member would be put into order twice.
      if (c.Find(m.key) != &m) continue;
      auto it = o.find(m.key);
      // A member that v no longer has is skipped together with its leading space.
      if (it == o.end()) continue;
      const auto j = static_cast<std::size_t>(it - o.begin());
      order.insert(order.end(), before[j].begin(), before[j].end());
      order.push_back(j);
    }
    order.insert(order.end(), pending.begin(), pending.end());
  } else {
    for (std::size_t j = 0; j < count; ++j) order.push_back(j);
  }
  std::string out(1, object ? '{' : '[');
  std::size_t model = 0;  // the old member a new one is spaced like
  for (std::size_t j = 0; j < count; ++j) {
    const std::size_t at = order[j];
    const boost::json::value& value = object ? (v.get_object().begin() + at)->value() : v.get_array()[at];
    const MemberSpan* m = nullptr;
    if (object) {
      m = c.Find((v.get_object().begin() + at)->key());
    } else if (at < c.members.size()) {
      m = &c.members[at];
    }
    // Whatever stood between the old value and its comma, which is put back ahead of the new
    // comma.
    std::string trail;
    if (m != nullptr) {
      const std::size_t i = static_cast<std::size_t>(m - c.members.data());
      const std::size_t lead = c.LeadBegin(i);
      out += text.substr(lead, m->keyBegin - lead);
      out += text.substr(m->keyBegin, m->valueBegin - m->keyBegin);  // key and separator
      // Nested lines are indented from the member's real indentation in the file, which may differ
      // from indent plus st.indent.
      const std::string inner = IndentAfter(text.substr(lead, m->keyBegin - lead), indent);
      out += Like(value, text.substr(m->valueBegin, m->valueEnd - m->valueBegin),
                  blanked.substr(m->valueBegin, m->valueEnd - m->valueBegin), st, inner, depth + 1);
      if (m->comma != std::string_view::npos) trail = std::string(text.substr(m->valueEnd, m->comma - m->valueEnd));
      // New members that follow take their spacing from the old member written last.
      model = i;
    } else {
      // A new member written first takes the space that followed the opening bracket; later ones
      // take the space between members.
      const std::string lead = j == 0 ? std::string(SpaceTail(text, blanked, c.LeadBegin(0), c.members[0].keyBegin))
                                      : NewMemberLead(text, blanked, c, model, st);
      out += lead;
      // A member that shares its line with its neighbours must not bring line breaks of its own.
      const bool oneLine = lead.find('\n') == std::string::npos;
      if (object) {
        AppendJsonString(out, (v.get_object().begin() + at)->key(), st);
        out += NewMemberColon(text, blanked, c.members[model], st);
      }
      out += RenderValue(value, st, IndentAfter(lead, indent), oneLine);
    }
    // The last member gets a comma only if the old container ended with one, so [1, 2,] keeps that
    // habit.
    if (j + 1 < count || trailing != std::string_view::npos) out += trail + ",";
  }
  // The old trailing comma was already written by the loop, so copying resumes just after it.
  const std::size_t closing = trailing != std::string_view::npos ? trailing + 1 : c.ClosingBegin();
  out += text.substr(closing, c.close - closing);
  out += object ? '}' : ']';
  return out;
}

std::string Like(const boost::json::value& v, std::string_view text, std::string_view blanked, const JsonStyle& st,
                 const std::string& indent, int depth) {
  if (auto old = base::json::Parse(blanked, {.maxBytes = blanked.size() + 1, .maxDepth = 10000}); old && *old == v)
    return std::string(text);
  const std::size_t at = SkipSpace(blanked, 0);
  // The old value must begin at offset 0, and the empty check guards the blanked[0] reads below.
  if (depth > kMaxTemplateDepth || at != 0 || blanked.empty()) return RenderValue(v, st, indent);
  if ((v.is_object() && blanked[0] == '{') || (v.is_array() && blanked[0] == '['))
    return LikeContainer(v, text, blanked, st, indent, depth);
  // Another kind: written fresh, on one line where the old value was.
  const bool oneLine =
      (blanked[0] == '{' || blanked[0] == '[') && text.find('\n') == std::string_view::npos && text.size() > 2;
  // The size test leaves out a bare {} or [], which says nothing about layout: an array replacing
  // {"a": 1} stays on one line, one replacing {} may be broken.
  return RenderValue(v, st, indent, oneLine);
}

// Counts arrays of plain values written on one line and broken over lines.
void CountArrays(std::string_view blanked, int& inlined, int& broken) {
  // Only strings are jumped over, so brackets inside them are not counted; the scan does enter
  // arrays, and nested ones are counted in their turn. The minus one makes up for the loop's own
  // increment.
  for (std::size_t i = 0; i < blanked.size(); ++i) {
    if (blanked[i] == '"') {
      i = SkipValue(blanked, i) - 1;
      continue;
    }
    if (blanked[i] != '[') continue;
    const std::size_t end = SkipValue(blanked, i);
    // Drops both brackets: for [1, 2] at 0, end is 6 and the body is the 4 bytes between them.
    const std::string_view body = blanked.substr(i + 1, end - i - 2);
    bool plain = true, empty = true;
    for (std::size_t k = 0; k < body.size(); ++k) {
      if (body[k] == '"') {
        k = SkipValue(body, k) - 1;
        empty = false;
      } else if (body[k] == '{' || body[k] == '[') {
        plain = false;
        break;
      } else if (body[k] != ' ' && body[k] != '\t' && body[k] != '\n' && body[k] != '\r') {
        empty = false;
      }
    }
    // Empty arrays and arrays holding containers have no vote, as neither shows how plain arrays
    // are laid out.
    if (plain && !empty) ++(body.find('\n') == std::string_view::npos ? inlined : broken);
  }
}

// Whether a \u escape of one of the code points (hex digits of either case) appears in text;
// 0x80 stands for every code point past ASCII.
bool HasEscapeOf(std::string_view text, std::initializer_list<unsigned> points) {
  for (auto i = text.find("\\u"); i != std::string_view::npos; i = text.find("\\u", i + 2)) {
    if (i + 6 > text.size()) break;
    unsigned v = 0;
    bool hex = true;
    for (char c : text.substr(i + 2, 4)) {
      const char l = static_cast<char>(c | 0x20);
      hex = hex && ((c >= '0' && c <= '9') || (l >= 'a' && l <= 'f'));
      v = v * 16 + static_cast<unsigned>(c <= '9' ? c - '0' : l - 'a' + 10);
    }
    if (!hex) continue;
    for (unsigned p : points)
      if (p == v || (p == 0x80 && v >= 0x80)) return true;
  }
  return false;
}

}  // namespace

// Stops at the first character that is not a space or tab, so a comment ahead of the key on the
// same line adds nothing. Without a line break the result is fallback, not an empty string.
std::string IndentAfter(std::string_view lead, const std::string& fallback) {
  auto nl = lead.rfind('\n');
  if (nl == std::string_view::npos) return fallback;
  std::string out;
  for (char c : lead.substr(nl + 1)) {
    if (c != ' ' && c != '\t') break;
    out += c;
  }
  return out;
}

// c must have at least one member and i must be a valid index into it.
std::string NewMemberLead(std::string_view text, std::string_view blanked, const ContainerSpan& c, std::size_t i,
                          const JsonStyle& st) {
  // The first member's space follows the bracket; the space between members is the model.
  if (i == 0 && c.members.size() > 1) i = 1;
  const std::string_view tail = SpaceTail(text, blanked, c.LeadBegin(i), c.members[i].keyBegin);
  // Only what follows the last line break is kept, so a blank line before the model member is not
  // repeated before the new one.
  if (auto nl = tail.rfind('\n'); nl != std::string_view::npos) return st.newline + std::string(tail.substr(nl + 1));
  if (i == 0 && tail.empty()) {
    // One member on one line: spaced as its key and value are.
    const MemberSpan& m = c.members[0];
    // With a lone member there is no gap between members to copy: {"a": 1} yields a space, {"a":1}
    // yields none.
    return text.substr(m.keyEnd, m.valueBegin - m.keyEnd).find(' ') != std::string_view::npos ? " " : "";
  }
  return std::string(tail);
}

// A separator that contains a line break is refused as well, not only one with a comment.
std::optional<std::string> MemberColon(std::string_view text, std::string_view blanked, const MemberSpan& m) {
  const std::string_view sep = text.substr(m.keyEnd, m.valueBegin - m.keyEnd);
  if (!IsCleanSeparator(sep, blanked.substr(m.keyEnd, sep.size()))) return std::nullopt;
  return std::string(sep);
}

std::string NewMemberColon(std::string_view text, std::string_view blanked, const MemberSpan& m, const JsonStyle& st) {
  return MemberColon(text, blanked, m).value_or(st.colon);
}

// Starts from the defaults and overrides only what the text gives evidence for; between is not
// sampled. One "\r\n" anywhere selects that line end for everything written.
JsonStyle StyleOf(std::string_view text, std::string_view blanked) {
  JsonStyle st;
  if (text.find("\r\n") != std::string_view::npos) st.newline = "\r\n";
  const std::size_t at = SkipSpace(blanked, 0);
  if (at < blanked.size() && blanked[at] == '{') {
    const ContainerSpan root = ScanContainer(blanked, at);
    for (std::size_t i = 0; i < root.members.size(); ++i) {
      const MemberSpan& m = root.members[i];
      const std::string_view lead = SpaceTail(text, blanked, root.LeadBegin(i), m.keyBegin);
      // The first root member on an indented line of its own settles indent and colon, and the
      // search ends there. Members sharing the bracket's line say nothing about indentation.
      if (auto nl = lead.rfind('\n'); nl != std::string_view::npos && nl + 1 < lead.size()) {
        const std::string member(lead.substr(nl + 1)), outer = LineIndent(text, at);
        // One level is what the member has beyond the root's own line: with no outer indentation
        // and four spaces before the member, it is four spaces. If the member's indentation does
        // not extend the outer one, as with tabs against spaces, the default stays.
        if (member.size() > outer.size() && member.starts_with(outer)) st.indent = member.substr(outer.size());
        const std::string_view sep = text.substr(m.keyEnd, m.valueBegin - m.keyEnd);
        if (IsCleanSeparator(sep, blanked.substr(m.keyEnd, sep.size()))) st.colon = std::string(sep);
        break;
      }
    }
  }
  int inlined = 0, broken = 0;
  CountArrays(blanked, inlined, broken);
  // A tie, including a document with no arrays to count, means broken over lines.
  st.inlineArrays = inlined > broken;
  // A single escape of one of the three turns on escaping for all three.
  st.htmlEscapes = HasEscapeOf(text, {'<', '>', '&'});
  // Every character past ASCII escaped: a file written so (no such character written raw).
  const bool rawNonASCII = std::find_if(text.begin(), text.end(),
                                        [](char c) { return static_cast<unsigned char>(c) >= 0x80; }) != text.end();
  // Plain ASCII text with no such escape proves nothing, so at least one escape is required too.
  st.asciiOnly = !rawNonASCII && HasEscapeOf(text, {0x80});
  return st;
}

// Appends to out, quotes included. Bytes from 0x80 up are decoded as whole runes, and ASCII is
// handled byte by byte.
void AppendJsonString(std::string& out, std::string_view s, const JsonStyle& st) {
  // The two-character escapes JSON has; other controls are written as \u00XX.
  static constexpr std::pair<char, std::string_view> kShort[] = {
      {'"', "\\\""}, {'\\', "\\\\"}, {'\n', "\\n"}, {'\r', "\\r"}, {'\t', "\\t"}, {'\b', "\\b"}, {'\f', "\\f"}};
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      const auto d = base::utf8::DecodeRune(s, i);
      if (st.asciiOnly) {
        AppendEscape(out, d.rune);
      } else if (d.rune == base::utf8::kRuneError && d.size == 1) {
        base::utf8::AppendRune(out, base::utf8::kRuneError);
      } else {
        out.append(s.substr(i, d.size));
      }
      i += d.size;
      continue;
    }
    ++i;
    auto shortForm = std::find_if(std::begin(kShort), std::end(kShort),
                                  [c](const auto& e) { return static_cast<unsigned char>(e.first) == c; });
    if (shortForm != std::end(kShort)) {
      out += shortForm->second;
    } else if (c < 0x20 || (st.htmlEscapes && (c == '<' || c == '>' || c == '&'))) {
      AppendEscape(out, c);
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
}

std::string RenderValue(const boost::json::value& v, const JsonStyle& st, const std::string& lineIndent, bool oneLine) {
  std::string out;
  Append(out, v, st, lineIndent, oneLine);
  return out;
}

// Pass exactly the old value's span: with leading space in it, a changed value is rendered afresh
// instead of following the old layout.
std::string RenderLike(const boost::json::value& v, std::string_view oldText, std::string_view oldBlanked,
                       const JsonStyle& st, const std::string& lineIndent) {
  return Like(v, oldText, oldBlanked, st, lineIndent, 0);
}

}  // namespace corvd::configwriter
