/*
 * Finds members and elements in JSON text by scanning for their bounds, and returns views into the
 * caller's text instead of parsed values. RawMember, ForEachRawMember and RawElements share the
 * Skip helpers, which move one index past a space run, string or value and check only as much
 * grammar as they need to find its end. Full checking is left to IsJSONText, which runs a real
 * parser, so text from outside has to pass it before the scanners' results mean anything. The
 * views last only as long as the text they were cut from.
 */
#include "guard/raw_json.hpp"

#include <boost/json/basic_parser_impl.hpp>
#include <exception>
#include <functional>
#include <string>

#include "base/json.hpp"

namespace corvd::guard {

namespace {

void SkipSpace(std::string_view t, std::size_t& i) {
  while (i < t.size() && (t[i] == ' ' || t[i] == '\t' || t[i] == '\n' || t[i] == '\r')) ++i;
}

// Moves i past the string starting at t[i] == '"'.
bool SkipString(std::string_view t, std::size_t& i) {
  ++i;
  while (i < t.size()) {
    if (t[i] == '\\') {
      i += 2;
      continue;
    }
    if (t[i] == '"') {
      ++i;
      return true;
    }
    ++i;
  }
  return false;
}

// Moves i past the value starting at t[i].
bool SkipValue(std::string_view t, std::size_t& i) {
  if (i >= t.size()) return false;
  if (t[i] == '"') return SkipString(t, i);
  if (t[i] == '{' || t[i] == '[') {
    // Braces and brackets share one counter, so a mismatched pair such as [} would pass as closed;
    // this relies on the text being valid JSON already.
    int depth = 0;
    while (i < t.size()) {
      char c = t[i];
      if (c == '"') {
        // Strings are skipped whole, so a bracket inside one does not change the depth: in
        // {"a":"}"} only the last brace closes.
        if (!SkipString(t, i)) return false;
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') {
        if (--depth == 0) {
          ++i;
          return true;
        }
      }
      ++i;
    }
    return false;
  }
  // Numbers, true, false, null.
  std::size_t start = i;
  while (i < t.size() && t[i] != ',' && t[i] != '}' && t[i] != ']' && t[i] != ' ' && t[i] != '\t' && t[i] != '\n' &&
         t[i] != '\r')
    ++i;
  // False when no character was taken, as when a comma or closing bracket stands where a value
  // should.
  return i > start;
}

// A handler that keeps nothing: the parser alone says whether the text is JSON.
struct NothingKept {
  using string_view = boost::json::string_view;
  using error_code = boost::json::error_code;
  // The largest std::size_t means no limit of our own on any size; only the nesting depth is
  // bounded.
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);
  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }
  bool on_object_begin(error_code&) { return true; }
  bool on_object_end(std::size_t, error_code&) { return true; }
  bool on_array_begin(error_code&) { return true; }
  bool on_array_end(std::size_t, error_code&) { return true; }
  bool on_key_part(string_view, std::size_t, error_code&) { return true; }
  bool on_key(string_view, std::size_t, error_code&) { return true; }
  bool on_string_part(string_view, std::size_t, error_code&) { return true; }
  bool on_string(string_view, std::size_t, error_code&) { return true; }
  bool on_number_part(string_view, error_code&) { return true; }
  bool on_int64(std::int64_t, string_view, error_code&) { return true; }
  bool on_uint64(std::uint64_t, string_view, error_code&) { return true; }
  bool on_double(double, string_view, error_code&) { return true; }
  bool on_bool(bool, error_code&) { return true; }
  bool on_null(error_code&) { return true; }
  bool on_comment_part(string_view, error_code&) { return true; }
  bool on_comment(string_view, error_code&) { return true; }
};

// Deep enough for any reply a server means; the parser keeps its stack on the heap.
constexpr std::size_t kMaxCheckedDepth = 512;

bool ParsesWhole(std::string_view text) {
  try {
    boost::json::parse_options opts;
    opts.max_depth = kMaxCheckedDepth;
    opts.allow_invalid_utf8 = true;
    boost::json::basic_parser<NothingKept> p(opts);
    boost::json::error_code ec;
    // The false says that no more input follows, so a number running up to the end of the text
    // counts as complete. n is how many characters the parser used; only white space may come
    // after them.
    const std::size_t n = p.write_some(false, text.data(), text.size(), ec);
    if (ec || !p.done()) return false;
    std::size_t i = n;
    SkipSpace(text, i);
    return i == text.size();
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

bool IsJSONText(std::string_view text) {
  // The text is tried as it stands first, so the repaired copy is made only for text the parser
  // has refused.
  if (ParsesWhole(text)) return true;
  // A lone surrogate escape is valid JSON that the parser refuses; the guard's reader takes it.
  auto repaired = base::json::ReplaceLoneSurrogates(text);
  return repaired && ParsesWhole(*repaired);
}

std::optional<std::string_view> RawMember(std::string_view t, std::string_view key) {
  std::size_t i = 0;
  SkipSpace(t, i);
  if (i >= t.size() || t[i] != '{') return std::nullopt;
  ++i;
  std::optional<std::string_view> found;
  for (;;) {
    SkipSpace(t, i);
    if (i >= t.size()) return std::nullopt;
    // The scan runs on to the closing brace even after a match, because a later member of the same
    // name replaces found. Text that breaks off before that brace gives nullopt, match or not.
    if (t[i] == '}') return found;
    if (t[i] == ',') {
      ++i;
      continue;
    }
    if (t[i] != '"') return std::nullopt;
    std::size_t ks = i;
    if (!SkipString(t, i)) return std::nullopt;
    std::string_view keyText = t.substr(ks, i - ks);
    SkipSpace(t, i);
    if (i >= t.size() || t[i] != ':') return std::nullopt;
    ++i;
    SkipSpace(t, i);
    std::size_t vs = i;
    if (!SkipValue(t, i)) return std::nullopt;
    // keyText still has its quotes: for the key name it is 6 characters long, and the 4 from index
    // 1 are compared.
    bool match = keyText.size() == key.size() + 2 && keyText.substr(1, key.size()) == key;
    if (!match && keyText.find('\\') != std::string_view::npos) {
      // An escaped key: compare its decoded form.
      auto decoded = base::json::Parse(keyText);
      match = decoded && decoded->is_string() && std::string_view(decoded->as_string()) == key;
    }
    if (match) found = t.substr(vs, i - vs);
  }
}

bool ForEachRawMember(std::string_view t, const std::function<void(std::string_view, std::string_view)>& f) {
  std::size_t i = 0;
  SkipSpace(t, i);
  if (i >= t.size() || t[i] != '{') return false;
  ++i;
  for (;;) {
    SkipSpace(t, i);
    if (i >= t.size()) return false;
    if (t[i] == '}') return true;
    if (t[i] == ',') {
      ++i;
      continue;
    }
    if (t[i] != '"') return false;
    std::size_t ks = i;
    if (!SkipString(t, i)) return false;
    // Here the quotes are cut off: a key of 4 characters spans 6, so the view starts at ks + 1 and
    // is 6 - 2 long.
    std::string_view keyText = t.substr(ks + 1, i - ks - 2);
    SkipSpace(t, i);
    if (i >= t.size() || t[i] != ':') return false;
    ++i;
    SkipSpace(t, i);
    std::size_t vs = i;
    if (!SkipValue(t, i)) return false;
    if (keyText.find('\\') == std::string_view::npos) {
      f(keyText, t.substr(vs, i - vs));
      continue;
    }
    auto decoded = base::json::Parse(t.substr(ks, keyText.size() + 2));
    // Members before the bad key have already been given to f, so false does not mean that f was
    // never called.
    if (!decoded || !decoded->is_string()) return false;
    // This key is a view into decoded, which is gone after this turn of the loop; f must copy a
    // key it wants to keep. The value is still a view into t.
    f(std::string_view(decoded->as_string()), t.substr(vs, i - vs));
  }
}

std::optional<std::vector<std::string_view>> RawElements(std::string_view t) {
  std::size_t i = 0;
  SkipSpace(t, i);
  if (i >= t.size() || t[i] != '[') return std::nullopt;
  ++i;
  std::vector<std::string_view> out;
  for (;;) {
    SkipSpace(t, i);
    if (i >= t.size()) return std::nullopt;
    // An empty array gives an empty vector, which callers can tell from the nullopt for text that
    // is no array.
    if (t[i] == ']') return out;
    if (t[i] == ',') {
      ++i;
      continue;
    }
    std::size_t vs = i;
    if (!SkipValue(t, i)) return std::nullopt;
    out.push_back(t.substr(vs, i - vs));
  }
}

}  // namespace corvd::guard
