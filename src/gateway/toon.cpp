/*
 * Rewrites JSON text as a more compact, indented notation and falls back to the original text when
 * that gains nothing. EncodeTOON parses the text and hands the tree to encodeTOONValue, from where
 * the map and array encoders call each other for nested values, two spaces deeper at each level.
 * Arrays of objects with the same names become a tab-separated table with one header line; other
 * arrays become dashed lists. Names are sorted throughout, so the order of members in the input
 * does not affect the encoded form. All encoders append to one shared output string.
 */
#include "gateway/toon.hpp"

#include <algorithm>
#include <boost/json.hpp>
#include <charconv>
#include <cmath>

#include "base/json.hpp"

namespace corvd::gateway {

namespace json = boost::json;

namespace {

// Texts reach here from tool results, which the budget bounds; the depth is generous because
// the encoding is only an optimisation and the caller keeps the JSON when parsing fails.
constexpr base::json::ParseLimits kLimits{.maxBytes = std::size_t(1) << 30, .maxDepth = 1000};

// The views point into the object's own keys, so the object must outlive them and stay unchanged.
// The order is by bytes, not by locale.
std::vector<std::string_view> SortedNames(const json::object& o) {
  std::vector<std::string_view> names;
  names.reserve(o.size());
  for (const auto& m : o) names.emplace_back(m.key().data(), m.key().size());
  std::sort(names.begin(), names.end());
  return names;
}

void AppendScalar(const json::value& v, std::string& out) {
  switch (v.kind()) {
    case json::kind::null:
      out += '~';
      break;
    case json::kind::bool_:
      out += v.get_bool() ? "true" : "false";
      break;
    case json::kind::string:
      encodeTOONString(std::string_view(v.get_string().data(), v.get_string().size()), out);
      break;
    default:
      // Only numbers may get here: callers send objects and arrays elsewhere, and JSONNumber would
      // turn one into 0.
      encodeTOONNumber(JSONNumber(v), out);
      break;
  }
}

bool IsContainer(const json::value& v) {
  return v.is_object() || v.is_array();
}

}  // namespace

double JSONNumber(const json::value& v) {
  if (v.is_int64()) return static_cast<double>(v.get_int64());
  if (v.is_uint64()) return static_cast<double>(v.get_uint64());
  if (v.is_double()) return v.get_double();
  return 0;
}

void encodeTOONNumber(double f, std::string& out) {
  if (!std::isfinite(f)) {
    out += '~';
    return;
  }
  // Shortest scientific digits ("d.ddde±x"), then placed by the exponent.
  char buf[64];
  // Without a precision, to_chars gives the fewest digits that read back as the same double, which
  // fit well within the buffer. 1234.5 becomes "1.2345e+03", so the digits are "12345" and the
  // exponent is 3.
  auto res = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  bool negative = false;
  if (!sci.empty() && sci.front() == '-') {
    negative = true;
    sci.remove_prefix(1);
  }
  const auto e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits += c;
  int exp = 0;
  // from_chars does not accept a leading plus sign, so it is stepped over; a minus sign is left
  // for it to read.
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp);
  if (negative) out += '-';
  // Exponents from -4 to 5 are written in plain notation and the rest in scientific: 100000 stays
  // as it is, 1500000 becomes "1.5e+06" and 0.00001 becomes "1e-05".
  if (exp < -4 || exp >= 6) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += exp < 0 ? '-' : '+';
    const int a = exp < 0 ? -exp : exp;
    // Pads the exponent to at least two digits.
    if (a < 10) out += '0';
    out += std::to_string(a);
    return;
  }
  if (exp < 0) {
    out += "0.";
    // 0.0025 has digits "25" and exponent -3, so two zeros go between the point and the digits.
    out.append(static_cast<std::size_t>(-exp - 1), '0');
    out += digits;
    return;
  }
  const auto intLen = static_cast<std::size_t>(exp) + 1;
  // Digits that end before the point are filled up with zeros: 1200 has digits "12" and four
  // integer places, giving "12" and then "00". Otherwise the point goes in after the integer
  // places, as in "1234.5".
  if (digits.size() <= intLen) {
    out += digits;
    out.append(intLen - digits.size(), '0');
  } else {
    out.append(digits, 0, intLen);
    out += '.';
    out.append(digits, intLen);
  }
}

void encodeTOONString(std::string_view s, std::string& out) {
  // The explicit length must match the number of characters in the set, so change both together.
  // An empty string is quoted because it would otherwise leave no trace in the output.
  const bool quote = s.empty() || s.find_first_of(std::string_view(" \t\n\r\"#'\\", 8)) != std::string_view::npos;
  if (!quote) {
    out += s;
    return;
  }
  out += '\'';
  for (char c : s) {
    // A single quote inside is doubled, so it's becomes 'it''s'. Other characters, backslashes
    // included, are copied unchanged.
    if (c == '\'') out += '\'';
    out += c;
  }
  out += '\'';
}

// Recurses once per nesting level; the depth limit given to the parser is what bounds the stack
// here and in the other encoders.
void AppendSortedJSON(const json::value& v, std::string& out) {
  switch (v.kind()) {
    case json::kind::object: {
      const auto& o = v.get_object();
      out += '{';
      bool first = true;
      for (auto name : SortedNames(o)) {
        if (!first) out += ',';
        first = false;
        base::json::AppendQuoted(out, name);
        out += ':';
        AppendSortedJSON(*o.if_contains(name), out);
      }
      out += '}';
      break;
    }
    case json::kind::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v.get_array()) {
        if (!first) out += ',';
        first = false;
        AppendSortedJSON(e, out);
      }
      out += ']';
      break;
    }
    case json::kind::string:
      base::json::AppendQuoted(out, std::string_view(v.get_string().data(), v.get_string().size()));
      break;
    case json::kind::null:
      out += "null";
      break;
    case json::kind::bool_:
      out += v.get_bool() ? "true" : "false";
      break;
    default:
      out += base::json::FormatDouble(JSONNumber(v));
      break;
  }
}

void encodeTabularCell(const json::value& v, std::string& out) {
  if (IsContainer(v)) {
    // A nested container is written as JSON inside its cell, because the indented form would break
    // the row over several lines.
    AppendSortedJSON(v, out);
  } else {
    AppendScalar(v, out);
  }
}

// Fills names with the first object's sorted names, as views into that object. Use them only when
// the result is true, since a mismatch further on leaves them filled. Objects without members
// count as uniform and give an empty list.
bool uniformObjectArray(const json::array& a, std::vector<std::string_view>& names) {
  names.clear();
  if (a.empty() || !a.front().is_object()) return false;
  names = SortedNames(a.front().get_object());
  for (std::size_t i = 1; i < a.size(); ++i) {
    if (!a[i].is_object()) return false;
    const auto& o = a[i].get_object();
    // Comparing the sizes first saves sorting the names of an object that cannot match.
    if (o.size() != names.size()) return false;
    if (SortedNames(o) != names) return false;
  }
  return true;
}

// The nested indent is derived from indent, not from depth, so the two must be passed on in step.
// {"a":{"b":1}} gives the line "a" and below it "  b 1".
void encodeTOONMap(const json::object& o, int depth, std::string_view indent, std::string& out) {
  std::string inner;  // the indent of depth + 1, made once for this object
  for (auto name : SortedNames(o)) {
    const json::value& v = *o.if_contains(name);
    out += indent;
    out += name;
    if (v.is_object()) {
      out += '\n';
      if (inner.empty()) inner.assign(indent.size() + 2, ' ');
      encodeTOONMap(v.get_object(), depth + 1, inner, out);
    } else if (v.is_array()) {
      out += '\n';
      if (inner.empty()) inner.assign(indent.size() + 2, ' ');
      encodeTOONArray(v.get_array(), depth + 1, inner, out);
    } else {
      out += ' ';
      AppendScalar(v, out);
      out += '\n';
    }
  }
}

void encodeTOONArray(const json::array& a, int depth, std::string_view indent, std::string& out) {
  if (a.empty()) {
    out += indent;
    out += "(empty)\n";
    return;
  }
  std::vector<std::string_view> names;
  // Objects without members would make a table with no columns, so they take the list form below.
  // [{"b":2,"a":1},{"b":4,"a":3}] gives the header "# a b" and the rows "1 2" and "3 4", with tabs
  // between the columns.
  if (uniformObjectArray(a, names) && !names.empty()) {
    out += indent;
    out += "# ";
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (i) out += '\t';
      out += names[i];
    }
    out += '\n';
    for (const auto& e : a) {
      const auto& o = e.get_object();
      out += indent;
      for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) out += '\t';
        // The lookup cannot give null, because uniformObjectArray found the same names in every
        // element.
        encodeTabularCell(*o.if_contains(names[i]), out);
      }
      out += '\n';
    }
    return;
  }
  std::string inner(indent.size() + 2, ' ');
  for (const auto& e : a) {
    out += indent;
    if (e.is_object()) {
      out += "-\n";
      encodeTOONMap(e.get_object(), depth + 1, inner, out);
    } else if (e.is_array()) {
      out += "-\n";
      encodeTOONArray(e.get_array(), depth + 1, inner, out);
    } else {
      out += "- ";
      AppendScalar(e, out);
      out += '\n';
    }
  }
}

void encodeTOONValue(const json::value& v, int depth, std::string& out) {
  std::string indent(static_cast<std::size_t>(depth) * 2, ' ');
  if (v.is_object()) {
    encodeTOONMap(v.get_object(), depth, indent, out);
  } else if (v.is_array()) {
    encodeTOONArray(v.get_array(), depth, indent, out);
  } else {
    AppendScalar(v, out);
  }
}

std::string EncodeTOON(std::string_view text) {
  auto parsed = base::json::Parse(text, kLimits);
  if (!parsed) return std::string(text);
  std::string out;
  out.reserve(text.size());
  encodeTOONValue(*parsed, 0, out);
  // The result must be strictly shorter to be used. {"a":1} shrinks from 7 bytes to the 4 of "a 1"
  // and its newline, while [] would grow to "(empty)" and is returned unchanged.
  if (out.size() < text.size()) return out;
  return std::string(text);
}

}  // namespace corvd::gateway
