/*
 * Reads the first JSON value of a request body into a value tree and supplies the name matching
 * and type errors for decoding it into fields. The parser drives a builder through events: opening
 * an array or object pushes a frame, and closing one pops it and hands the finished value to its
 * parent. Strings and keys share one text buffer, which works because each is completed before the
 * next begins.
 */
#include "server/decode.hpp"

#include <boost/json/basic_parser_impl.hpp>
#include <limits>
#include <unordered_map>

#include "base/json.hpp"
#include "base/utf8.hpp"

namespace corvd::server {

namespace json = boost::json;

namespace {

// Applied to whole strings and not to their parts, since a part may end in the middle of a
// multi-byte character.
std::string Text(std::string_view s) {
  return base::utf8::Valid(s) ? std::string(s) : base::utf8::Sanitize(s);
}

// Builds the value of the parser's events. Objects are gathered as member lists first, so
// that repeated names can keep their last value at the place of their last occurrence.
class Builder {
 public:
  // The parser requires these four limits of its handler; at their maximum they refuse nothing in
  // practice.
  static constexpr std::size_t max_object_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_array_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_key_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_string_size = std::numeric_limits<std::size_t>::max();

  std::optional<json::value> result;

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }
  bool on_array_begin(json::error_code&) {
    stack_.emplace_back();
    return true;
  }
  bool on_array_end(std::size_t, json::error_code&) {
    // The frame must leave the stack before put runs, so that put sees the parent, or an empty
    // stack for the outermost value.
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    return put(json::value(std::move(f.array)));
  }
  bool on_object_begin(json::error_code&) {
    stack_.emplace_back();
    stack_.back().isObject = true;
    return true;
  }
  bool on_object_end(std::size_t, json::error_code&) {
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    std::unordered_map<std::string_view, std::size_t> last;
    // Later positions overwrite earlier ones. For {"a":1,"b":2,"a":3} the table holds a at 2 and b
    // at 1, so the loop below skips position 0 and yields b:2, a:3. The views point into
    // f.members, whose names must not be moved or changed until then.
    for (std::size_t i = 0; i < f.members.size(); ++i) last[f.members[i].first] = i;
    json::object o;
    o.reserve(last.size());
    for (std::size_t i = 0; i < f.members.size(); ++i) {
      if (last[f.members[i].first] == i) o.emplace(f.members[i].first, std::move(f.members[i].second));
    }
    return put(json::value(std::move(o)));
  }
  bool on_string_part(json::string_view s, std::size_t, json::error_code&) {
    text_.append(s.data(), s.size());
    return true;
  }
  // Receives the last piece of a string; earlier pieces came through on_string_part and already
  // wait in text_. Clearing the buffer afterwards keeps them out of the next string or key.
  bool on_string(json::string_view s, std::size_t, json::error_code&) {
    text_.append(s.data(), s.size());
    std::string t = Text(text_);
    text_.clear();
    return put(json::value(t));
  }
  bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
    text_.append(s.data(), s.size());
    return true;
  }
  bool on_key(json::string_view s, std::size_t, json::error_code&) {
    text_.append(s.data(), s.size());
    // Kept in the object's frame until put takes it with the member's value, so a nested value in
    // between cannot disturb it.
    stack_.back().key = Text(text_);
    text_.clear();
    return true;
  }
  // Ignored because the finished number arrives through one of the three calls below.
  bool on_number_part(json::string_view, json::error_code&) { return true; }
  bool on_int64(std::int64_t i, json::string_view, json::error_code&) { return put(json::value(i)); }
  bool on_uint64(std::uint64_t u, json::string_view, json::error_code&) { return put(json::value(u)); }
  bool on_double(double d, json::string_view, json::error_code&) { return put(json::value(d)); }
  bool on_bool(bool b, json::error_code&) { return put(json::value(b)); }
  bool on_null(json::error_code&) { return put(json::value(nullptr)); }
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }

 private:
  struct Frame {
    bool isObject = false;
    json::array array;
    std::vector<std::pair<std::string, json::value>> members;
    // The name read last, waiting for its value; unused in array frames.
    std::string key;
  };
  bool put(json::value v) {
    // An empty stack means the outermost value is complete, and it becomes the result.
    if (stack_.empty()) {
      result = std::move(v);
    } else if (stack_.back().isObject) {
      stack_.back().members.emplace_back(std::move(stack_.back().key), std::move(v));
    } else {
      stack_.back().array.push_back(std::move(v));
    }
    return true;
  }
  std::vector<Frame> stack_;
  std::string text_;
};

}  // namespace

base::Result<json::value> ParseFirstValue(std::string_view body) {
  try {
    json::parse_options opts;
    opts.max_depth = kMaxBodyDepth;
    // Lets invalid UTF-8 through the parser, so that Text can repair it instead of the body being
    // refused.
    opts.allow_invalid_utf8 = true;
    json::basic_parser<Builder> p(opts);
    json::error_code ec;
    // A lone surrogate escape is valid JSON that the parser refuses: read it as U+FFFD.
    auto repaired = base::json::ReplaceLoneSurrogates(body);
    // The view now points into repaired, which therefore has to outlive the parse.
    if (repaired) body = *repaired;
    // more=false: the first complete value ends the parse; what follows is not looked at.
    p.write_some(false, body.data(), body.size(), ec);
    if (ec) return base::Fail("json: " + ec.message(), base::ErrorKind::InvalidArgument);
    if (!p.done() || !p.handler().result)
      return base::Fail("json: unexpected end of input", base::ErrorKind::InvalidArgument);
    return std::move(*p.handler().result);
  } catch (const std::exception& e) {
    return base::Fail(std::string("json: ") + e.what(), base::ErrorKind::InvalidArgument);
  }
}

// Compares without regard to ASCII letter case, stepping through the member by character and the
// field by byte, so field names are expected to be ASCII.
bool FieldNameMatches(std::string_view member, std::string_view field) {
  std::size_t i = 0, j = 0;
  while (i < member.size() && j < field.size()) {
    auto d = base::utf8::DecodeRune(member, i);
    char c = field[j];
    char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    bool same = false;
    if (d.rune < 0x80) {
      char r = static_cast<char>(d.rune);
      if (r >= 'A' && r <= 'Z') r = static_cast<char>(r - 'A' + 'a');
      same = r == lower;
    } else if (d.rune == 0x017F) {
      same = lower == 's';
    } else if (d.rune == 0x212A) {
      same = lower == 'k';
    }
    if (!same) return false;
    i += d.size;
    ++j;
  }
  // Both must be used up, so "nam" does not match "name", nor the reverse.
  return i == member.size() && j == field.size();
}

namespace detail {

base::Error TypeError(const json::value& v, std::string_view into) {
  std::string_view got;
  switch (v.kind()) {
    case json::kind::string:
      got = "string";
      break;
    case json::kind::bool_:
      got = "bool";
      break;
    case json::kind::array:
      got = "array";
      break;
    case json::kind::object:
      got = "object";
      break;
    case json::kind::null:
      got = "null";
      break;
    // Signed, unsigned and floating values share one word, as JSON has a single number type.
    default:
      got = "number";
      break;
  }
  return base::Error(fmt::format("json: cannot decode {} into {}", got, into), base::ErrorKind::InvalidArgument);
}

}  // namespace detail

}  // namespace corvd::server
