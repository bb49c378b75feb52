// The JSON writer. Its output is byte-for-byte what the system's peers and stored files
// were written with: HTML-safe string escapes, U+FFFD for invalid UTF-8, members in the
// order the object holds them and numbers in the shortest round-trip form.
#include "base/json.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "base/utf8.hpp"

namespace corvd::base::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Bytes below 0x80 that need no escaping: printable ASCII other than ", \ and the
// HTML-sensitive <, > and &.
constexpr std::array<bool, 128> MakeSafeTable() {
  // Value-initialised to false, so the controls below 0x20 stay unsafe without being named. DEL
  // (0x7F) counts as safe and is copied unescaped.
  std::array<bool, 128> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = true;
  t['"'] = t['\\'] = t['<'] = t['>'] = t['&'] = false;
  t[0x7F] = true;
  return t;
}
constexpr std::array<bool, 128> kSafe = MakeSafeTable();

void AppendUnicodeEscape(std::string& out, unsigned code) {
  out += "\\u";
  out += kHex[(code >> 12) & 0xF];
  out += kHex[(code >> 8) & 0xF];
  out += kHex[(code >> 4) & 0xF];
  out += kHex[code & 0xF];
}

void AppendInt(std::string& out, auto n) {
  // The longest 64-bit integer takes 20 characters, so to_chars cannot run out of room and its
  // error code is not checked.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, r.ptr);
}

void AppendDouble(std::string& out, double f) {
  if (!std::isfinite(f)) {
    out += "null";
    return;
  }
  // Shortest round-trip digits come from to_chars in scientific form ("d.ddde±xx");
  // they are then laid out as plain decimal or exponent form.
  char buf[40];
  // Without a precision argument to_chars gives the fewest digits that read back as the same
  // double. The longest such text is 24 characters, well within buf.
  auto r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  bool negative = !sci.empty() && sci.front() == '-';
  if (negative) sci.remove_prefix(1);
  std::size_t epos = sci.find('e');
  std::string digits;
  digits.reserve(20);
  // Dropping the point leaves the bare digits of d.ddd times ten to the power exp: 1234.5 arrives
  // as "1.2345e+03" and becomes digits "12345" with exp 3.
  for (char c : sci.substr(0, epos)) {
    if (c != '.') digits += c;
  }
  // The view has no terminating null, which atoi needs, hence the copy. atoi accepts the sign and
  // leading zeros, so "+03" reads as 3 and "-07" as -7.
  int exp = std::atoi(std::string(sci.substr(epos + 1)).c_str());

  // The sign comes from the text rather than from comparing f with zero, so negative zero keeps it
  // and is written "-0".
  if (negative) out += '-';
  double a = std::fabs(f);
  // Zero is named apart because it fails the lower bound but still belongs in plain decimal form.
  if (a == 0 || (a >= 1e-6 && a < 1e21)) {
    const int n = static_cast<int>(digits.size());
    if (exp < 0) {
      // 0.00015 has digits "15" and exp -4, so three zeros follow the point.
      out += "0.";
      out.append(static_cast<std::size_t>(-exp) - 1, '0');
      out += digits;
    } else if (n <= exp + 1) {
      // All digits lie before the point, so zeros fill up to the units place: 1500 has digits "15"
      // and exp 3, which needs 4 - 2 = 2 zeros.
      out += digits;
      out.append(static_cast<std::size_t>(exp) + 1 - static_cast<std::size_t>(n), '0');
    } else {
      // The point falls inside the digits, after exp + 1 of them: "12345" with exp 3 splits into
      // "1234" and "5".
      out.append(digits, 0, static_cast<std::size_t>(exp) + 1);
      out += '.';
      out.append(digits, static_cast<std::size_t>(exp) + 1);
    }
    return;
  }
  // Exponent form: at least two exponent digits for positive exponents ("1e+21"),
  // none padded for negative ones ("1e-7", "1.5e-10").
  out += digits[0];
  if (digits.size() > 1) {
    out += '.';
    out.append(digits, 1);
  }
  out += 'e';
  out += exp < 0 ? '-' : '+';
  int ae = exp < 0 ? -exp : exp;
  if (exp > 0 && ae < 10) out += '0';
  AppendInt(out, ae);
}

// Declared ahead because objects and arrays call back into AppendValue for their members; the
// recursion goes as deep as the value is nested.
void AppendValue(std::string& out, const boost::json::value& v);

void AppendObject(std::string& out, const boost::json::object& o) {
  out += '{';
  bool first = true;
  for (const auto& kv : o) {
    if (!first) out += ',';
    first = false;
    AppendQuoted(out, kv.key());
    out += ':';
    AppendValue(out, kv.value());
  }
  out += '}';
}

void AppendArray(std::string& out, const boost::json::array& a) {
  out += '[';
  bool first = true;
  for (const auto& e : a) {
    if (!first) out += ',';
    first = false;
    AppendValue(out, e);
  }
  out += ']';
}

void AppendValue(std::string& out, const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      out += "null";
      break;
    case boost::json::kind::bool_:
      out += v.get_bool() ? "true" : "false";
      break;
    case boost::json::kind::int64:
      // Integers are written from their integer form, so values beyond 2^53 keep every digit here,
      // unlike in AppendSorted.
      AppendInt(out, v.get_int64());
      break;
    case boost::json::kind::uint64:
      AppendInt(out, v.get_uint64());
      break;
    case boost::json::kind::double_:
      AppendDouble(out, v.get_double());
      break;
    case boost::json::kind::string:
      AppendQuoted(out, v.get_string());
      break;
    case boost::json::kind::array:
      AppendArray(out, v.get_array());
      break;
    case boost::json::kind::object:
      AppendObject(out, v.get_object());
      break;
  }
}

void AppendNewline(std::string& out, std::string_view prefix, std::string_view indent, int depth) {
  out += '\n';
  out += prefix;
  for (int i = 0; i < depth; ++i) out += indent;
}

// Recurses only into containers that have elements. Scalars and empty containers go to
// AppendValue, so {} and [] stay on one line. No prefix is written before the first line; it
// appears only after a line feed.
void AppendIndented(std::string& out, const boost::json::value& v, std::string_view prefix, std::string_view indent,
                    int depth) {
  if (v.is_object() && !v.get_object().empty()) {
    out += '{';
    bool first = true;
    for (const auto& kv : v.get_object()) {
      if (!first) out += ',';
      first = false;
      AppendNewline(out, prefix, indent, depth + 1);
      AppendQuoted(out, kv.key());
      out += ": ";
      AppendIndented(out, kv.value(), prefix, indent, depth + 1);
    }
    // The closing bracket goes back to the container's own depth, one level less than its members.
    AppendNewline(out, prefix, indent, depth);
    out += '}';
  } else if (v.is_array() && !v.get_array().empty()) {
    out += '[';
    bool first = true;
    for (const auto& e : v.get_array()) {
      if (!first) out += ',';
      first = false;
      AppendNewline(out, prefix, indent, depth + 1);
      AppendIndented(out, e, prefix, indent, depth + 1);
    }
    AppendNewline(out, prefix, indent, depth);
    out += ']';
  } else {
    AppendValue(out, v);
  }
}

}  // namespace

void AppendQuoted(std::string& out, std::string_view s, ControlEscapes controls) {
  out += '"';
  std::size_t start = 0;  // first byte not yet copied
  std::size_t i = 0;
  while (i < s.size()) {
    // With a signed char, bytes from 0x80 up would be negative, pass the ASCII test below and
    // index kSafe out of range.
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (kSafe[b]) {
        ++i;
        continue;
      }
      out.append(s, start, i - start);
      switch (b) {
        case '\\':
          out += "\\\\";
          break;
        case '"':
          out += "\\\"";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\b':
        case '\f':
          if (controls == ControlEscapes::Short) {
            out += b == '\b' ? "\\b" : "\\f";
            break;
          }
          AppendUnicodeEscape(out, b);
          break;
        default:
          AppendUnicodeEscape(out, b);
          break;  // other controls and <, >, &
      }
      start = ++i;
      continue;
    }
    utf8::Decoded d = utf8::DecodeRune(s, i);
    // A genuine U+FFFD in the text takes three bytes, so size 1 marks a decoding failure. Only one
    // byte is skipped, so each bad byte gets an escape of its own, while a genuine U+FFFD is
    // copied as it stands.
    if (d.rune == utf8::kRuneError && d.size == 1) {
      out.append(s, start, i - start);
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    // U+2028 and U+2029 end lines in JavaScript source; escape them so the output can
    // be embedded in a script.
    if (d.rune == 0x2028 || d.rune == 0x2029) {
      out.append(s, start, i - start);
      AppendUnicodeEscape(out, d.rune);
      i += d.size;
      start = i;
      continue;
    }
    i += d.size;
  }
  // Flushes the last run, which is the whole of s when nothing needed escaping.
  out.append(s, start, s.size() - start);
  out += '"';
}

void AppendSorted(std::string& out, const boost::json::value& v, ControlEscapes controls) {
  switch (v.kind()) {
    case boost::json::kind::null:
      out += "null";
      break;
    case boost::json::kind::bool_:
      out += v.get_bool() ? "true" : "false";
      break;
    // Every number as the binary64 value it reads as.
    case boost::json::kind::int64:
      // Going through double makes integers that round to the same binary64 value give the same
      // text: 9007199254740993 is written as 9007199254740992.
      AppendDouble(out, static_cast<double>(v.get_int64()));
      break;
    case boost::json::kind::uint64:
      AppendDouble(out, static_cast<double>(v.get_uint64()));
      break;
    case boost::json::kind::double_:
      AppendDouble(out, v.get_double());
      break;
    case boost::json::kind::string:
      AppendQuoted(out, v.get_string(), controls);
      break;
    case boost::json::kind::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v.get_array()) {
        if (!first) out += ',';
        first = false;
        AppendSorted(out, e, controls);
      }
      out += ']';
      break;
    }
    case boost::json::kind::object: {
      // Pointers are sorted instead of members, so v keeps its order and no value is copied. They
      // stay valid because v is not changed meanwhile.
      std::vector<const boost::json::key_value_pair*> members;
      members.reserve(v.get_object().size());
      for (const auto& kv : v.get_object()) members.push_back(&kv);
      // Keys compare as unsigned bytes, so "Z" comes before "a" and a prefix before the longer
      // key. Names are unique within an object, so an unstable sort still gives one fixed order.
      std::sort(members.begin(), members.end(), [](auto* a, auto* b) { return a->key() < b->key(); });
      out += '{';
      bool first = true;
      for (const auto* kv : members) {
        if (!first) out += ',';
        first = false;
        AppendQuoted(out, kv->key(), controls);
        out += ':';
        AppendSorted(out, kv->value(), controls);
      }
      out += '}';
      break;
    }
  }
}

std::string QuoteString(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendQuoted(out, s);
  return out;
}

std::string FormatDouble(double f) {
  std::string out;
  AppendDouble(out, f);
  return out;
}

std::string Marshal(const boost::json::value& v) {
  std::string out;
  out.reserve(256);
  AppendValue(out, v);
  return out;
}

std::string MarshalLine(const boost::json::value& v) {
  std::string out = Marshal(v);
  out += '\n';
  return out;
}

std::string MarshalIndent(const boost::json::value& v, std::string_view prefix, std::string_view indent) {
  std::string out;
  out.reserve(256);
  AppendIndented(out, v, prefix, indent, 0);
  return out;
}

std::string_view KindName(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::object:
      return "object";
    case boost::json::kind::array:
      return "array";
    case boost::json::kind::string:
      return "string";
    case boost::json::kind::bool_:
      return "bool";
    case boost::json::kind::null:
      return "null";
    // The three numeric kinds (int64, uint64 and double) share one name, since JSON itself has a
    // single number type.
    default:
      return "number";
  }
}

}  // namespace corvd::base::json
