/*
 * Rewrites JSON text in a shorter indented form and returns that form only if it saves bytes.
 * EncodeTOON first reads the text into a flat document and walks it with FlatEncoder; if the
 * reading or the walk gives up, EncodeTOONGeneral parses a tree of values and walks that with the
 * encodeTOON functions. Both walks append to one output string and share the string and number
 * writers. Their layouts must stay the same, so a change to maps, arrays, tables or cells in one
 * belongs in the other too. Members come out in sorted name order, whatever their order in the
 * text.
 */
#include "optimizer/toon.hpp"

#include <algorithm>
#include <boost/json.hpp>
#include <charconv>
#include <cmath>

#include "base/json.hpp"
#include "optimizer/flat_json.hpp"

namespace corvd::optimizer {

namespace json = boost::json;

namespace {

// Texts reach here from tool results, which the budget bounds; the depth is generous because
// the encoding is only an optimisation and the caller keeps the JSON when parsing fails.
constexpr base::json::ParseLimits kLimits{.maxBytes = std::size_t(1) << 30, .maxDepth = 1000};

// The views point into the keys of o, so they hold only while o lives unchanged. Sorting makes the
// output independent of member order and lets uniformObjectArray compare sets of names as lists.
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
    // The number kinds land here. JSONNumber would turn an object or array into 0, so callers
    // branch those off first.
    default:
      encodeTOONNumber(JSONNumber(v), out);
      break;
  }
}

bool IsContainer(const json::value& v) {
  return v.is_object() || v.is_array();
}

}  // namespace

double JSONNumber(const json::value& v) {
  // Integers beyond 2^53 may lose their last digits: 9007199254740993 becomes 9007199254740992.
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
  // 1500 gives "1.5e+03", so digits becomes "15" and exp 3. No precision is passed, which makes
  // to_chars choose the fewest digits that read back as the same double.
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
  // from_chars does not accept a leading plus, so it is stepped over; a minus is read as part of
  // the number.
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp);
  if (negative) out += '-';
  // 1234567 has exponent 6 and becomes "1.234567e+06"; one million has the single digit 1, so it
  // takes no point and becomes "1e+06".
  if (exp < -4 || exp >= 6) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += exp < 0 ? '-' : '+';
    const int a = exp < 0 ? -exp : exp;
    if (a < 10) out += '0';
    out += std::to_string(a);
    return;
  }
  if (exp < 0) {
    out += "0.";
    // 0.00012 has the digits "12" and exp -4, so three zeros go in between.
    out.append(static_cast<std::size_t>(-exp - 1), '0');
    out += digits;
    return;
  }
  // The number of digits before the point. For 1500 it is 4, so "15" gets two zeros; for 12.5 it
  // is 2, so "125" is split after "12".
  const auto intLen = static_cast<std::size_t>(exp) + 1;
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
  // The empty string is quoted so that it stays visible. Inside the quotes only the apostrophe
  // changes, by doubling: it's becomes 'it''s', and a newline stays a newline. The length 8 must
  // match the number of characters in the set.
  const bool quote = s.empty() || s.find_first_of(std::string_view(" \t\n\r\"#'\\", 8)) != std::string_view::npos;
  if (!quote) {
    out += s;
    return;
  }
  out += '\'';
  for (char c : s) {
    if (c == '\'') out += '\'';
    out += c;
  }
  out += '\'';
}

void encodeTabularCell(const json::value& v, std::string& out) {
  // A nested container goes into its cell as JSON, because an indented block would break up the
  // row.
  if (IsContainer(v)) {
    base::json::AppendSorted(out, v);
  } else {
    AppendScalar(v, out);
  }
}

bool uniformObjectArray(const json::array& a, std::vector<std::string_view>& names) {
  names.clear();
  if (a.empty() || !a.front().is_object()) return false;
  names = SortedNames(a.front().get_object());
  for (std::size_t i = 1; i < a.size(); ++i) {
    if (!a[i].is_object()) return false;
    const auto& o = a[i].get_object();
    if (o.size() != names.size()) return false;
    if (SortedNames(o) != names) return false;
  }
  return true;
}

void encodeTOONMap(const json::object& o, int depth, std::string_view indent, std::string& out) {
  std::string inner;  // the indent of depth + 1, made once for this object
  for (auto name : SortedNames(o)) {
    const json::value& v = *o.if_contains(name);
    out += indent;
    out += name;
    if (v.is_object()) {
      out += '\n';
      // Filled at the first nested container. An empty inner can only mean "not made yet", since a
      // filled one has at least two blanks.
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
  // An array of empty objects is uniform but has no columns, so it falls through to the hyphen
  // items. [{"b":2,"a":1},{"a":3,"b":4}] gives a header with a and b, then the rows 1, 2 and 3, 4,
  // separated by tabs.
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

// A scalar at the top is written bare, without indent or newline.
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

namespace {

// The encoding over a flat document: the same walk as encodeTOONValue and its parts. False when
// an object repeats a name (the general road decides which member stays).
struct FlatEncoder {
  const flat::Document& doc;
  std::string& out;
  flat::Scratch scratch;
  std::vector<std::vector<flat::Document::Member>> maps;  // one list per depth
  std::vector<std::uint32_t> cells;                       // a table's value indices, row by row

  // Growing maps can move its lists, so a reference from here must not be used after a call that
  // goes deeper. One list per depth keeps a parent's members intact while its children are
  // written.
  std::vector<flat::Document::Member>& MapAt(std::size_t depth) {
    if (maps.size() <= depth) maps.resize(depth + 1);
    return maps[depth];
  }

  void Scalar(const flat::Node& n) {
    switch (n.kind) {
      case flat::Kind::Null:
        out += '~';
        break;
      case flat::Kind::True:
        out += "true";
        break;
      case flat::Kind::False:
        out += "false";
        break;
      case flat::Kind::String:
        encodeTOONString(doc.Text(n), out);
        break;
      default:
        // A whole number below a million is its own form there.
        if (n.integral && n.length <= (doc.Text(n).front() == '-' ? 7U : 6U)) {
          out += doc.Text(n);
        } else {
          encodeTOONNumber(doc.Number(n), out);
        }
    }
  }

  bool Value(std::uint32_t i) {
    const flat::Node& n = doc.At(i);
    if (n.kind == flat::Kind::Object) return Map(i, 0, "");
    if (n.kind == flat::Kind::Array) return Array(i, 0, "");
    Scalar(n);
    return true;
  }

  bool Map(std::uint32_t i, std::size_t depth, std::string_view indent) {
    if (!doc.SortedMembers(i, MapAt(depth))) return false;
    std::string inner;
    for (std::size_t m = 0; m < maps[depth].size(); ++m) {
      // Copied, and maps[depth] is indexed anew each round, because the nested calls below may
      // grow maps.
      const auto member = maps[depth][m];
      const flat::Node& v = doc.At(member.value);
      out += indent;
      out += member.name;
      if (v.kind == flat::Kind::Object || v.kind == flat::Kind::Array) {
        out += '\n';
        if (inner.empty()) inner.assign(indent.size() + 2, ' ');
        if (!(v.kind == flat::Kind::Object ? Map(member.value, depth + 1, inner)
                                           : Array(member.value, depth + 1, inner)))
          return false;
      } else {
        out += ' ';
        Scalar(v);
        out += '\n';
      }
    }
    return true;
  }

  // Whether every element is an object with the first one's names; their values go to cells in
  // name order, row by row.
  bool Uniform(std::uint32_t i, std::vector<flat::Document::Member>& names, bool& uniform) {
    // The return value and uniform tell different things: false means a repeated name ends the
    // flat walk, while true with uniform unset only means that the array is no table. cells may
    // then be half filled, so it is cleared before a new table is gathered.
    uniform = false;
    const flat::Node& a = doc.At(i);
    std::uint32_t k = flat::Document::FirstChild(i);
    if (a.count == 0 || doc.At(k).kind != flat::Kind::Object) return true;
    if (!doc.SortedMembers(k, names)) return false;
    cells.clear();
    std::vector<flat::Document::Member> row;
    for (std::uint32_t e = 0; e < a.count; ++e, k = doc.At(k).next) {
      const flat::Node& o = doc.At(k);
      if (o.kind != flat::Kind::Object || o.count != names.size()) return true;
      if (!doc.SortedMembers(k, row)) return false;
      for (std::size_t c = 0; c < names.size(); ++c) {
        // Both lists are sorted, so equal sets of names match place by place.
        if (row[c].name != names[c].name) return true;
        cells.push_back(row[c].value);
      }
    }
    uniform = true;
    return true;
  }

  bool Array(std::uint32_t i, std::size_t depth, std::string_view indent) {
    const flat::Node& a = doc.At(i);
    if (a.count == 0) {
      out += indent;
      out += "(empty)\n";
      return true;
    }
    // Used only up to the end of the table branch; the nested calls further down may grow maps and
    // leave this reference dangling.
    auto& names = MapAt(depth);
    bool uniform = false;
    if (!Uniform(i, names, uniform)) return false;
    if (uniform && !names.empty()) {
      out += indent;
      out += "# ";
      for (std::size_t c = 0; c < names.size(); ++c) {
        if (c) out += '\t';
        out += names[c].name;
      }
      out += '\n';
      const std::vector<std::uint32_t> table = std::move(cells);
      cells.clear();
      for (std::size_t r = 0; r < a.count; ++r) {
        out += indent;
        for (std::size_t c = 0; c < names.size(); ++c) {
          if (c) out += '\t';
          // Rows lie end to end: with two names, row 1, column 0 is index 2.
          const std::uint32_t v = table[r * names.size() + c];
          const flat::Node& cell = doc.At(v);
          if (cell.kind == flat::Kind::Object || cell.kind == flat::Kind::Array) {
            if (!flat::AppendSortedJSON(doc, v, out, false, scratch)) return false;
          } else {
            Scalar(cell);
          }
        }
        out += '\n';
      }
      return true;
    }
    const std::string inner(indent.size() + 2, ' ');
    std::uint32_t k = flat::Document::FirstChild(i);
    for (std::uint32_t e = 0; e < a.count; ++e, k = doc.At(k).next) {
      const flat::Node& v = doc.At(k);
      out += indent;
      if (v.kind == flat::Kind::Object) {
        out += "-\n";
        if (!Map(k, depth + 1, inner)) return false;
      } else if (v.kind == flat::Kind::Array) {
        out += "-\n";
        if (!Array(k, depth + 1, inner)) return false;
      } else {
        out += "- ";
        Scalar(v);
        out += '\n';
      }
    }
    return true;
  }
};

}  // namespace

std::string EncodeTOON(std::string_view text) {
  // The flat reading when the text allows it: one walk, no tree of values.
  if (text.size() <= kLimits.maxBytes) {
    // A thread keeps its document for results up to kKeptBytes; a larger one's is dropped.
    thread_local flat::Document kept;
    // Lives only for this call, so the memory for a large text is given back on return.
    std::optional<flat::Document> own;
    flat::Document& doc = text.size() <= flat::kKeptBytes ? kept : own.emplace();
    if (flat::Document::ReadInto(text, doc, kLimits.maxDepth)) {
      std::string out;
      out.reserve(text.size());
      FlatEncoder enc{doc, out, {}, {}, {}};
      // A failed walk may have left half an encoding in out; it is dropped, and the general road
      // starts over from text. Equal length counts as no saving.
      if (enc.Value(doc.Root())) return out.size() < text.size() ? out : std::string(text);
    }
  }
  return detail::EncodeTOONGeneral(text);
}

std::string detail::EncodeTOONGeneral(std::string_view text) {
  auto parsed = base::json::Parse(text, kLimits);
  if (!parsed) return std::string(text);
  std::string out;
  out.reserve(text.size());
  encodeTOONValue(*parsed, 0, out);
  if (out.size() < text.size()) return out;
  return std::string(text);
}

}  // namespace corvd::optimizer
